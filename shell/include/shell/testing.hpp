#pragma once
// Headless application for tests: the same core, hooks and runtime, no display.
// The calling thread plays the main thread; queued main-thread work runs while
// the harness waits.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace shell::testing {

struct Answer {
    bool ok = false;
    nlohmann::json value; // the resolved value, or the rejection
    std::string text;     // the same as the page receives it: the JSON text
};

struct EmittedEvent {
    std::string event;
    nlohmann::json payload;
    std::string text; // the payload as the page receives it
};

// How long a harness wait lasts when the test names no limit. It only bounds a
// hang: what a quiet machine does in milliseconds can take seconds on a loaded
// one under the thread sanitizer, and a test's CTest limit is well above it.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = std::chrono::seconds(60);

struct HarnessOptions {
    // Whether a tray host shows the application's icon, as
    // AppHandle::tray_shows_icon answers from the start; set_tray_host changes it.
    bool tray_host = true;
    // Whether the desktop takes a request to minimize: off, as on a tiling
    // desktop, a minimized window stays in sight, and Window::minimize_or calls
    // its handler once the main thread runs what is queued.
    bool desktop_minimizes = true;
};

class Harness {
public:
    // A minimal context: window "main", the given identifier, no assets, an empty grant.
    static Context test_context(std::string identifier = "com.example.test");

    // Builds the app headless and runs plug-in initialisation and the setup hook.
    explicit Harness(Builder, Context = test_context(), HarnessOptions = {});
    ~Harness();

    AppHandle handle() const;

    // Sends a command as the page of `window` would, and waits for the answer
    // (running main-thread work meanwhile). Nothing when no answer came in time.
    std::optional<Answer> invoke(std::string const& command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
        std::string const& window = "main", std::chrono::milliseconds timeout = WAIT_LIMIT);
    // The same with the message text as a page posts it: {"cmd":…,"args":…}.
    std::optional<Answer> post_message(std::string const& message, std::string const& window = "main",
        std::chrono::milliseconds timeout = WAIT_LIMIT);

    // Runs queued main-thread work until `done` holds or the timeout passes.
    bool pump_until(std::function<bool()> done, std::chrono::milliseconds timeout = WAIT_LIMIT);
    void pump();

    // Events emitted by the program (every event, whether or not a page listens).
    std::vector<EmittedEvent> events() const;
    void clear_events();

    // Window "main" as the user would act on it: a close request through the hook.
    // True when the close went ahead.
    bool request_close(std::string const& window = "main");
    bool window_visible(std::string const& window = "main") const;
    // Iconified and not de-iconified since (by unminimize or set_focus).
    bool window_minimized(std::string const& window = "main") const;
    // The user brings a minimized window back (from the taskbar): restored and
    // focused, as a window manager does it.
    void user_restores(std::string const& window = "main");
    // "show", "hide", "unminimize", "set_focus", "close", "minimize" in the order asked.
    std::vector<std::string> window_calls(std::string const& window = "main") const;
    // The event scripts the window's page was sent, in order: what it received.
    std::vector<std::string> pushed_scripts(std::string const& window = "main") const;

    // A tray host comes or goes: the handler of AppHandle::on_tray_shown_change
    // hears of a change at once.
    void set_tray_host(bool present);
    // The display goes away, as the desktop shell's X I/O error handler reports it:
    // the DisplayLost run event on the calling thread, while nothing is pumped.
    void lose_display();

    // The program's run-event callback, as App::run would take it.
    void set_run_event_callback(RunEventCallback);
    // Exit codes asked for through AppHandle::exit (and the loop's end, if it ended).
    std::vector<int> exit_requests() const;
    std::optional<int> exit_code() const; // set once an exit request was not prevented

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}
