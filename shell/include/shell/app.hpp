#pragma once
// The application: builder, handle, windows, commands and run events.
// Nothing here needs GTK, WebKit or GLib; the implementation behind it is either
// the desktop one (shell/gtk) or the headless one (shell/testing).

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/runtime.hpp"

namespace shell {

class Plugin;
class AppHandle;
class TrayRegistry;
namespace detail {
class AppCore;
}

// How long a minimize may take before the window counts as left where it was:
// a window manager answers within milliseconds, and GNOME's compositor draws a
// minimized window for about a second more while it shrinks it away.
inline constexpr std::chrono::milliseconds MINIMIZE_WAIT { 3000 };

// A web-view window, found by its label. A cheap copy; its calls may come from any
// thread (they hop onto the main thread) and fail once the window is gone.
class Window {
public:
    std::string const& label() const { return m_label; }
    std::expected<void, Error> show() const;
    std::expected<void, Error> hide() const;
    std::expected<void, Error> unminimize() const;
    // Iconifies the window: it stays in the taskbar or the overview. A hidden
    // window is mapped iconified, and takes no focus.
    std::expected<void, Error> minimize() const;
    // The same, for a caller that must know when the desktop leaves the window
    // where it is: tiling desktops and an X server without a window manager
    // minimize nothing. `left_in_sight` runs on the main thread when the window
    // is still in sight MINIMIZE_WAIT after the request: on X11 the window
    // manager has not marked it iconic, on Wayland the compositor goes on
    // drawing it. It never runs when the window left the screen, was shown,
    // hidden, restored or focused by the program meanwhile, or is gone.
    std::expected<void, Error> minimize_or(std::function<void(Window const&)> left_in_sight) const;
    std::expected<void, Error> set_focus() const;
    std::expected<void, Error> close() const;
    // Shown (mapped), whether or not the desktop shows it.
    bool is_visible() const;
    // Shown but out of sight: minimized, as the window manager says on X11; on
    // Wayland, not drawn by the compositor (minimized, on another workspace).
    // Its page is sent no events meanwhile.
    bool is_out_of_sight() const;
    // The application the window belongs to.
    AppHandle app() const;

    Window(std::shared_ptr<detail::AppCore>, std::string label);

private:
    std::shared_ptr<detail::AppCore> m_core;
    std::string m_label;
};

// The handle on the running application: cloneable, usable from any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore>);

    std::optional<Window> get_webview_window(std::string_view label) const;

    // Sends the event with its payload to every listener of every window.
    std::expected<void, Error> emit(std::string_view event, nlohmann::ordered_json const& payload) const;
    // The same with a payload already written as JSON text, which reaches the page
    // byte for byte: key order and number forms stay the writer's own.
    std::expected<void, Error> emit_json_text(std::string_view event, std::string payload) const;

    // $XDG_DATA_HOME/<identifier> (or ~/.local/share/<identifier>); not created here.
    std::expected<std::filesystem::path, Error> app_data_dir() const;
    // $XDG_CACHE_HOME/<identifier> (or ~/.cache/<identifier>); not created here.
    std::expected<std::filesystem::path, Error> app_cache_dir() const;

    // State registry keyed by type: the first registration of a type stays, later
    // ones are discarded (and false is returned).
    template<typename T>
    bool manage(std::shared_ptr<T> value) const
    {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template<typename T>
    std::shared_ptr<T> state() const
    {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    // The registered plug-in of this type (tray, notification, start at login, ...), if any.
    template<typename P>
    std::shared_ptr<P> plugin() const
    {
        for (auto const& p : plugins())
            if (auto found = std::dynamic_pointer_cast<P>(p))
                return found;
        return nullptr;
    }

    // Asks the event loop to end with this code; the run-event callback sees the
    // exit request first. Returns at once.
    void exit(int code) const;

    // Runs `fn` on the main thread (at once when already there, else queued).
    void run_on_main_thread(std::function<void()> fn) const;
    bool on_main_thread() const;

    Runtime& runtime() const;
    Context const& config() const;

    // The application's tray icons: they live as long as the application does.
    TrayRegistry& trays() const;
    // True while a tray host shows one of the application's icons, so that a
    // hidden window can be reached again through it.
    bool tray_shows_icon() const;
    // `handler` runs on the main thread with tray_shows_icon()'s new answer each
    // time it changes from the answer at this call; it replaces the one before.
    void on_tray_shown_change(std::function<void(AppHandle const&, bool shown)> handler) const;

private:
    bool manage_erased(std::type_index, std::shared_ptr<void>) const;
    std::shared_ptr<void> state_erased(std::type_index) const;
    std::vector<std::shared_ptr<Plugin>> const& plugins() const;
    std::shared_ptr<detail::AppCore> m_core;
};

// The one-shot answer of a command: resolve or reject exactly once, from any thread.
// Later calls are ignored; dropping every copy unanswered rejects with the shell's text.
// The sink receives the answer as compact JSON text.
class Responder {
public:
    using Sink = std::function<void(bool ok, std::string json)>;
    explicit Responder(Sink);
    void resolve(nlohmann::ordered_json const& value) const;
    // An answer already written as JSON text; it reaches the page unchanged.
    void resolve_json_text(std::string json) const;
    void reject(nlohmann::ordered_json const& error) const;
    bool answered() const;

private:
    // Hands the answer to the sink, the first time only.
    void settle(bool ok, std::string json) const;
    struct State;
    std::shared_ptr<State> m_state;
};

struct Invoke {
    std::string command;
    nlohmann::ordered_json args; // always an object, its members in document order
    std::string window_label;
    Responder responder;
    AppHandle app;
};

// Texts the shell answers with for its own failures, for handlers that decode arguments.
std::string unknown_command_text(std::string_view command);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view command, std::string_view type_name);

// DisplayLost: the connection to the display is gone (the X server ended) and the
// process ends with exit status 1 as soon as the callbacks return; it cannot be
// prevented. It comes on the thread that found the loss, in the middle of what that
// thread was doing, with the loop stopped: a callback may save files, but must touch
// no window, tray or notification, and must not wait for the main thread.
struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit, DisplayLost };
    Kind kind = Kind::Ready;
    // ExitRequested: the code asked for; none when the last window closed. DisplayLost: 1.
    std::optional<int> code = std::nullopt;
    void prevent_exit() { prevented = true; }
    bool exit_prevented() const { return prevented; }
    bool prevented = false;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
    Kind kind = Kind::CloseRequested;
    void prevent_close() { prevented = true; }
    bool close_prevented() const { return prevented; }
    bool prevented = false;
};

using SetupHook = std::function<std::expected<void, Error>(AppHandle const&)>;
// Returns false when the command is not the program's; the shell then rejects it.
using InvokeHandler = std::function<bool(Invoke&)>;
using WindowEventHook = std::function<void(Window const&, WindowEvent&)>;
using RunEventCallback = std::function<void(AppHandle const&, RunEvent&)>;

class App {
public:
    AppHandle handle() const;
    // Runs the event loop; the process exits with the loop's code.
    [[noreturn]] void run(RunEventCallback);

    explicit App(std::shared_ptr<detail::AppCore>);

private:
    std::shared_ptr<detail::AppCore> m_core;
};

class Builder {
public:
    Builder();
    Builder& plugin(std::shared_ptr<Plugin>);
    Builder& setup(SetupHook);
    Builder& invoke_handler(InvokeHandler);
    Builder& on_window_event(WindowEventHook);
    Builder& runtime_options(Runtime::Options);

    // The desktop application (GTK + WebKit). From here on SIGTERM, SIGHUP and SIGINT
    // (one not ignored from the start) each ask the loop to end with code 0, as
    // AppHandle::exit(0) does; one that comes before the loop runs is served there.
    // An X display that goes away raises RunEvent::Kind::DisplayLost before the
    // process ends.
    std::expected<App, Error> build(Context) &&;

    struct Parts {
        std::vector<std::shared_ptr<Plugin>> plugins;
        SetupHook setup;
        InvokeHandler invoke;
        WindowEventHook window_event;
        Runtime::Options runtime;
    };
    Parts& parts() { return m_parts; }

private:
    Parts m_parts;
};

// Compact JSON text of a value; invalid UTF-8 in its strings becomes U+FFFD.
std::string json_text(nlohmann::ordered_json const& value);

// The process's command-line arguments, the program's path first, byte for byte.
std::vector<std::string> command_line_args();

}
