#pragma once
// The start routine and the hooks it gives the shell.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "monitor.hpp"
#include "shell/app.hpp"
#include "tray.hpp"

namespace velmora {

// Configures the shell, builds the application and hands the main thread to
// its event loop. The process exits from within the loop.
[[noreturn]] void run();

// Choices the start-up hook leaves open. The program runs with the defaults;
// tests vary them, e.g. to keep the monitor from cycling while they compare.
struct StartOptions {
    std::chrono::steady_clock::duration monitor_period = MONITOR_PERIOD;
    // How long a window started hidden waits for a tray to show the icon.
    std::chrono::milliseconds tray_wait = TRAY_WAIT;
};

// The shell's builder with the plug-ins in their order and the program's hooks.
// It also routes searches stopped at the regex engine's limits, and saves that
// go on without locks, to the log.
shell::Builder make_builder(StartOptions = {});

// The start-up hook: data folder, identification, back-end, settings, history,
// shared state, tray, monitor, start hidden. Never fails.
std::expected<void, shell::Error> setup(const shell::AppHandle&, const StartOptions& = {});

// The system temporary folder, or /tmp when TMPDIR names no usable folder.
std::filesystem::path system_temp_dir();

// The data folder: the shell's application-data folder when it can be resolved
// and created, else <tmp>/velmora when that is the user's own and no one else
// can write to it. Folders it makes are 0700. Empty when the fallback is refused:
// then there is no data folder, and nothing is read or written.
std::filesystem::path resolve_data_dir(const std::expected<std::filesystem::path, shell::Error>& app_data_dir);

// True when an argument is exactly "--minimized" or the settings ask to start hidden.
bool should_start_hidden(const std::vector<std::string>& args, const AppSettings&);

void on_window_event(const shell::Window&, shell::WindowEvent&);
// Saves the history on the exit request, and when the display is lost.
void handle_run_event(const shell::AppHandle&, shell::RunEvent&);

// The web-view window labelled "main", if it exists.
std::optional<shell::Window> get_main_window(const shell::AppHandle&);

}
