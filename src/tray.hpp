#pragma once
// The tray icon "main" and its menu.

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace velmora {

// Builds the icon with its menu and the tooltip "Velmora"; the shell keeps it.
// Whether or not it builds, the program follows the tray from here on
// (on_tray_shown_change).
std::expected<void, shell::TrayError> build_tray(const shell::AppHandle&);

// The menu, top to bottom.
shell::Menu tray_menu();

// The 256 × 256 picture, or a transparent 32 × 32 one when it cannot be decoded.
shell::RgbaImage tray_icon_image();

void on_tray_icon_event(const shell::AppHandle&, const shell::TrayIconEvent&);
void on_menu_event(const shell::AppHandle&, const shell::MenuEvent&);

// How long a window started hidden waits, unmapped, for a tray to show the icon:
// at login the panel and the program start together, and the panel's tray takes
// a moment to come up.
inline constexpr std::chrono::milliseconds TRAY_WAIT { 5000 };

// Shows, restores and focuses the main window, each step's failure ignored.
void show_main_window(const shell::AppHandle&);

// Every hide the program asks for: into the tray while a tray host shows the
// icon, and otherwise a minimize, which leaves the window in the taskbar or the
// overview where it can still be reached. Its failure is ignored. Where the
// desktop leaves the window in sight after all, `left_in_sight` runs (see
// shell::Window::minimize_or).
void hide_main_window(const shell::Window&, std::function<void(const shell::Window&)> left_in_sight = nullptr);

// The start hidden (--minimized, or the setting): into a tray that shows the
// icon; while none does, the window stays unmapped for `wait`, and is minimized
// if no tray has shown the icon by then.
void start_hidden(const shell::Window&, std::chrono::milliseconds wait = TRAY_WAIT);

// When the last tray host that showed the icon goes, a main window hidden into
// it is minimized, without taking the focus, so that it can still be reached.
// When one shows the icon, a main window that the program minimized for want of
// a tray, and that is still out of sight, is hidden into it; one the user has
// restored since stays where it is.
void on_tray_shown_change(const shell::AppHandle&, bool shown);

// The main window got the focus: the user has it, wherever the program put it.
void on_main_window_focused(const shell::AppHandle&);

// The limit of a "limit_N" item: an optional "+" and decimal digits, at most 255.
std::optional<uint8_t> parse_limit_id(std::string_view id);

}
