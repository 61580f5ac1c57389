#pragma once
// The tray icon "main" and its menu.

#include <cstdint>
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

// Shows, restores and focuses the main window, each step's failure ignored.
void show_main_window(const shell::AppHandle&);

// Every hide the program asks for: into the tray while a tray host shows the
// icon, and otherwise a minimize, which leaves the window in the taskbar or the
// overview where it can still be reached. Its failure is ignored.
void hide_main_window(const shell::Window&);

// When the last tray host that showed the icon goes, a main window hidden into
// it is minimized, without taking the focus, so that it can still be reached.
// One that comes back changes nothing: the next hide goes into it again.
void on_tray_shown_change(const shell::AppHandle&, bool shown);

// The limit of a "limit_N" item: an optional "+" and decimal digits, at most 255.
std::optional<uint8_t> parse_limit_id(std::string_view id);

}
