#pragma once
// Looking at the X display from the test: the tray selection, the windows of
// this process, and clicks and keys through xdotool.

#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

inline constexpr char const* TEST_PROGRAM_NAME = "velmora-xembed-test";

[[nodiscard]] bool wait_for_xembed_tray();
[[nodiscard]] bool wait_for_no_xembed_tray();

// The trayer panel the tests run under; each waits until the tray selection
// is owned, or no longer owned. The panel runs when the tests start.
[[nodiscard]] bool start_panel();
[[nodiscard]] bool stop_panel();

// An XEmbed tray of the test's own, on a connection of its own to the
// display, as another program's: it owns the tray selection and docks an icon
// only when the test says so, as a panel that is on its way out does (or a
// proxy that has yet to take the icon over). It ends with the object, whose
// connection's close hands a docked icon back to the root window.
class StandInTray {
public:
    StandInTray();
    ~StandInTray();
    StandInTray(StandInTray const&) = delete;
    StandInTray& operator=(StandInTray const&) = delete;

    // Gives up the selection, as a tray that goes does; the connection stays.
    void release();
    // Reads what has come to the tray; true once an icon has asked to dock.
    [[nodiscard]] bool dock_requested();
    // Embeds the icon that asked, as a tray does.
    void dock();

private:
    void* m_display = nullptr; // Display*, kept out of this header with Xlib's macros
    unsigned long m_window = 0;
    unsigned long m_icon = 0;
};

struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Viewable windows of this process (by their WM_CLASS name), on screen.
[[nodiscard]] std::vector<ScreenArea> own_viewable_windows();

// True while a menu of this process is on screen.
[[nodiscard]] bool a_menu_is_shown();

// Runs xdotool with these arguments and waits for it.
[[nodiscard]] bool xdotool(std::vector<std::string> arguments);

}
