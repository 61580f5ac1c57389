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
