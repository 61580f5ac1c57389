#pragma once
// What both implementations share: hooks, plug-ins, state registry, listeners,
// runtime, command routing through the grant, exit handling. The implementation
// supplies a Backend for what needs the window system.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace shell::detail {

enum class WindowOp { Show, Hide, Unminimize, SetFocus, Close, Minimize };

class Backend {
public:
    virtual ~Backend() = default;
    virtual void run_on_main(std::function<void()>) = 0;
    // Always queued, also from the main thread: runs after the current handler returns.
    virtual void post_to_main(std::function<void()>) = 0;
    virtual bool on_main_thread() const = 0;
    // Main thread only.
    virtual std::expected<void, Error> window_op(std::string const& label, WindowOp) = 0;
    virtual bool window_exists(std::string const& label) const = 0;
    virtual bool window_visible(std::string const& label) const = 0;
    // Visible, but the desktop does not show it (minimized on X11, not drawn on
    // Wayland): nobody sees its page. Any thread.
    virtual bool window_out_of_sight(std::string const& label) const = 0;
    // Main thread, after a minimize: `left_in_sight` runs on the main thread when
    // the window is still in sight MINIMIZE_WAIT later, unless the program has
    // shown, hidden, restored or focused it meanwhile, or it is gone.
    virtual void watch_minimize(std::string const& label, std::function<void()> left_in_sight) = 0;
    virtual void push_event(std::string const& window, std::string const& script) = 0;
    virtual void quit_loop(int code) = 0;
    // The headless shell's stand-in for the tray hosts; none means ask the icons.
    virtual std::optional<bool> tray_host_stand_in() const { return std::nullopt; }
};

// Our own messages nest a handful of levels; a page's message nested deeper than
// this is refused before it is parsed. The message object is the first level.
constexpr std::size_t MAX_MESSAGE_DEPTH = 64;

struct Listener {
    std::uint64_t id;
    std::string event;
    std::string window;
    std::int64_t handler; // the page's own number for its callback
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(Builder::Parts, Context);
    ~AppCore();

    void set_backend(std::unique_ptr<Backend> backend)
    {
        m_owned_backend = std::move(backend);
        m_backend = m_owned_backend.get();
    }
    Backend& backend() { return *m_backend; }
    Context const& context() const { return m_context; }
    Runtime& runtime() { return *m_runtime; }
    std::vector<std::shared_ptr<Plugin>> const& plugins() const { return m_parts.plugins; }
    AppHandle handle() { return AppHandle(shared_from_this()); }

    // Main thread: plug-ins' initialisation then the setup hook.
    std::expected<void, Error> start();

    // Main thread: a message a page posted, as the text it wrote: {"cmd":…,"args":…}.
    // A message that is not such an object, or nests deeper than MAX_MESSAGE_DEPTH,
    // is answered with an error.
    void receive(std::string_view text, std::string window, Origin origin, Responder responder);

    // Main thread: a command from a page. `origin` says whether the page was ours.
    void dispatch(std::string command, nlohmann::ordered_json args, std::string window, Origin origin, Responder responder);

    // Any thread. The payload is JSON text, carried to the page unchanged.
    std::expected<void, Error> emit(std::string const& event, std::string payload,
        std::optional<std::string> const& target = std::nullopt);
    std::uint64_t listen(std::string event, std::string window, std::int64_t handler);
    void unlisten(std::string const& event, std::uint64_t id);
    void forget_window(std::string const& window);

    // Main thread: the window was shown or came back in sight. Once it is visible
    // and in sight, the events held for it meanwhile (the newest of each name) reach its
    // page, in the order they came.
    void window_shown(std::string const& window);

    bool manage(std::type_index, std::shared_ptr<void>);
    std::shared_ptr<void> state(std::type_index);

    // Main thread: the handler of AppHandle::on_tray_shown_change, and the answer it starts from.
    void follow_tray(std::function<void(AppHandle const&, bool)> handler, bool shown);
    // Main thread: whether a tray host shows an icon now; the handler hears of a change.
    void tray_shown_changed(bool shown);

    // Main thread: returns true when the close may go ahead.
    bool close_requested(std::string const& label);
    void window_event(std::string const& label, WindowEvent::Kind);

    // Main thread: runs the exit request; ends the loop unless prevented.
    void request_exit(std::optional<int> code);
    void exit_async(int code);
    // Any thread: the display is gone and the process ends once this returns. Only
    // the DisplayLost run event is raised, on the calling thread; nothing is asked of
    // the loop or the backend.
    void display_lost();
    void set_run_callback(RunEventCallback cb) { m_run_callback = std::move(cb); }
    void run_event(RunEvent&);

    // Every plug-in script, the core's first.
    std::string page_scripts() const;

    // The text a page's call is answered with: {"ok":true,"value":…} or
    // {"ok":false,"error":…}, the answer's JSON text inside it unchanged.
    static std::string answer_envelope(bool ok, std::string const& json);

    // Hook for the event script the backend evaluates on a page.
    static std::string event_script(std::string const& event, std::vector<Listener> const& listeners, std::string const& payload);

    // Headless tests see every emitted event, with its payload text, through this.
    using EmitObserver = std::function<void(std::string const&, std::string const&)>;
    void set_emit_observer(EmitObserver observer) { m_emit_observer = std::move(observer); }

private:
    bool dispatch_core(std::string const& plugin, PluginCall& call);
    // Visible and in sight: its page is sent each event as it comes.
    bool on_screen(std::string const& window) const;
    // Holds the event when the window is hidden or out of sight; false when it is on screen.
    bool hold_if_hidden(std::string const& window, std::string const& event, std::uint64_t order,
        std::shared_ptr<std::string const> const& payload);
    // Main thread, for an event queued for a window: true when it goes to the page
    // now. Held instead when the window is off screen, dropped when it is older than
    // one of its name the page already has.
    bool deliver_now(std::string const& window, std::string const& event, std::uint64_t order,
        std::shared_ptr<std::string const> const& payload);
    // With the listen lock held.
    bool hold_locked(std::string const& window, std::string const& event, std::uint64_t order,
        std::shared_ptr<std::string const> const& payload);
    bool newer_than_delivered(std::string const& window, std::string const& event, std::uint64_t order);

    Builder::Parts m_parts;
    Context m_context;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<Backend> m_owned_backend;
    Backend* m_backend = nullptr;
    RunEventCallback m_run_callback;

    std::mutex m_state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;

    // A hidden or out-of-sight window's page is not sent events nobody sees: per window
    // and event name only the newest payload is kept, with the order in which it came.
    struct HeldEvent {
        std::uint64_t order = 0;
        std::shared_ptr<std::string const> payload;
    };

    std::mutex m_listen_mutex; // guards the listeners, the held and the delivered events
    std::vector<Listener> m_listeners;
    std::map<std::string, std::map<std::string, HeldEvent>> m_held;
    // Per window and event name, the order of the newest event its page was sent: an
    // event queued before the window was hidden can come after a newer one held
    // meanwhile and delivered when the window was shown.
    std::map<std::string, std::map<std::string, std::uint64_t>> m_delivered;
    std::atomic<std::uint64_t> m_event_order { 0 };
    std::atomic<std::uint64_t> m_next_listener { 1 };
    bool m_exiting = false;
    EmitObserver m_emit_observer;
    // AppHandle::on_tray_shown_change's handler and the answer it last heard; main thread.
    std::function<void(AppHandle const&, bool)> m_tray_handler;
    bool m_tray_shown = false;
};

}
