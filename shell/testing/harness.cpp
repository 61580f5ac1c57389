/*
 * Runs the application core without a display, for tests. A headless backend keeps each window's
 * state in memory, and a queue stands in for the main loop, which the test drains by pumping.
 * Harness builds the core, installs the backend along with observers that record emitted events
 * and exit requests, and then starts the core. invoke and post_message feed a page-style message
 * to the core and pump until its responder fills in an answer or the timeout passes. The windows,
 * the queue, the events and the answers are all guarded by the one mutex in Impl, and its
 * condition variable wakes a waiting pump when work or an answer arrives.
 */
#include "shell/testing.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "../core/app_core.hpp"

namespace shell::testing {

namespace {

// Per-window record: its visibility flags as the backend models them, the names of the window
// operations applied in order, and the scripts sent to its page.
struct Window {
    bool visible = true;
    bool minimized = false;
    std::vector<std::string> calls;
    std::vector<std::string> pushed; // the event scripts its page was sent
};

class HeadlessBackend final : public detail::Backend {
public:
    // The mutex and condition variable are Harness::Impl's, so the harness and the backend lock
    // the same state. The constructing thread is taken as the main thread, and windows start with
    // their configured visibility and not minimized.
    HeadlessBackend(detail::AppCore& core, std::mutex& mutex, std::condition_variable& wake)
        : m_core(core)
        , m_mutex(mutex)
        , m_wake(wake)
        , m_main(std::this_thread::get_id())
    {
        for (auto const& w : core.context().windows)
            m_windows[w.label].visible = w.visible;
    }

    // Runs at once on the main thread. Otherwise it only queues fn for the next pump and does not
    // wait for it to run.
    void run_on_main(std::function<void()> fn) override
    {
        if (on_main_thread()) {
            fn();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        m_wake.notify_all();
    }
    // Always queues, even on the main thread, so fn runs on a later pump, never inside this call.
    void post_to_main(std::function<void()> fn) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        m_wake.notify_all();
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_main; }

    std::expected<void, Error> window_op(std::string const& label, detail::WindowOp op) override
    {
        std::unique_lock lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end())
            return std::unexpected(Error { "window not found: " + label });
        // Names are picked by the enum's value, so this table's order must follow WindowOp's.
        static char const* names[] = { "show", "hide", "unminimize", "set_focus", "close", "minimize" };
        it->second.calls.push_back(names[static_cast<int>(op)]);
        auto& window = it->second;
        bool const was_on_screen = window.visible && !window.minimized;
        // Minimizing a hidden window maps it iconified, as the desktop shell does.
        if (op == detail::WindowOp::Show || op == detail::WindowOp::SetFocus || op == detail::WindowOp::Minimize)
            window.visible = true;
        else if (op == detail::WindowOp::Hide)
            window.visible = false;
        // Presenting a window de-iconifies it, as a window manager does.
        if (op == detail::WindowOp::Minimize)
            window.minimized = m_desktop_minimizes;
        else if (op == detail::WindowOp::Unminimize || op == detail::WindowOp::SetFocus)
            window.minimized = false;
        // window_shown fires only on a move onto the screen. For example, Show on a window already
        // visible and not minimized reports nothing, while Unminimize of a visible minimized
        // window reports once.
        bool const shown = !was_on_screen && window.visible && !window.minimized;
        // The core is called without the lock held; close takes this same non-recursive mutex
        // itself.
        lock.unlock();
        if (shown)
            m_core.window_shown(label);
        else if (op == detail::WindowOp::Close)
            close(label);
        return {};
    }

    // Asks the core first, and a veto leaves the window in place. Otherwise the window is removed
    // and the core hears that it is forgotten and destroyed. Removing the last window also
    // requests an exit with no code.
    bool close(std::string const& label)
    {
        if (!m_core.close_requested(label))
            return false;
        bool last = false;
        {
            std::lock_guard lock(m_mutex);
            m_windows.erase(label);
            last = m_windows.empty();
        }
        m_core.forget_window(label);
        m_core.window_event(label, WindowEvent::Kind::Destroyed);
        if (last)
            m_core.request_exit(std::nullopt);
        return true;
    }

    bool window_exists(std::string const& label) const override
    {
        std::lock_guard lock(m_mutex);
        return m_windows.contains(label);
    }
    bool window_visible(std::string const& label) const override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        return it != m_windows.end() && it->second.visible;
    }
    bool window_out_of_sight(std::string const& label) const override { return window_minimized(label); }
    // When the desktop minimizes, or the window is unknown, nothing is queued. Otherwise
    // left_in_sight runs on the next pump.
    void watch_minimize(std::string const& label, std::function<void()> left_in_sight) override
    {
        std::lock_guard lock(m_mutex);
        if (m_desktop_minimizes || !m_windows.contains(label))
            return;
        // What the desktop shell finds MINIMIZE_WAIT later, once the test pumps.
        m_queue.push_back(std::move(left_in_sight));
    }
    // Read unlocked by window_op and watch_minimize; the harness sets it before the core starts.
    void set_desktop_minimizes(bool minimizes) { m_desktop_minimizes = minimizes; }
    // Restored and focused by the user; false when it was not minimized.
    bool restore(std::string const& label)
    {
        {
            std::lock_guard lock(m_mutex);
            auto it = m_windows.find(label);
            // Only a visible, minimized window can be restored; the core then hears that it is
            // shown and focused.
            if (it == m_windows.end() || !it->second.visible || !it->second.minimized)
                return false;
            it->second.minimized = false;
        }
        m_core.window_shown(label);
        m_core.window_event(label, WindowEvent::Kind::Focused);
        return true;
    }
    bool window_minimized(std::string const& label) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        return it != m_windows.end() && it->second.minimized;
    }
    // Whether a tray host is present, as the test set it; it starts as true.
    std::optional<bool> tray_host_stand_in() const override
    {
        std::lock_guard lock(m_mutex);
        return m_tray_host;
    }
    void set_tray_host(bool present)
    {
        std::lock_guard lock(m_mutex);
        m_tray_host = present;
    }
    std::vector<std::string> calls(std::string const& label) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        return it == m_windows.end() ? std::vector<std::string> {} : it->second.calls;
    }
    void push_event(std::string const& label, std::string const& script) override
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_windows.find(label); it != m_windows.end())
            it->second.pushed.push_back(script);
    }
    std::vector<std::string> pushed(std::string const& label) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        return it == m_windows.end() ? std::vector<std::string> {} : it->second.pushed;
    }
    // Only records the code, since there is no loop to stop; exit_code reads it back.
    void quit_loop(int code) override
    {
        std::lock_guard lock(m_mutex);
        m_exit_code = code;
    }

    // Runs what is queued; false when nothing was.
    bool run_queued()
    {
        // The queue is swapped out under the lock and run outside it, so queued functions may
        // queue more. Those run on the next call, not this one.
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_queue);
        }
        for (auto& fn : batch)
            fn();
        return !batch.empty();
    }
    // Reads the queue without taking the lock, so callers hold the shared mutex, as pump_until
    // does.
    bool has_queued() const { return !m_queue.empty(); }
    std::optional<int> exit_code() const
    {
        std::lock_guard lock(m_mutex);
        return m_exit_code;
    }

private:
    detail::AppCore& m_core;
    std::mutex& m_mutex;
    std::condition_variable& m_wake;
    std::thread::id m_main;
    std::map<std::string, Window> m_windows;
    std::deque<std::function<void()>> m_queue;
    std::optional<int> m_exit_code;
    bool m_tray_host = true;
    bool m_desktop_minimizes = true;
};

}

// State shared by the Harness, its backend and the callbacks it installs. The backend pointer is
// borrowed, because the core owns the backend.
struct Harness::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<detail::AppCore> core;
    HeadlessBackend* backend = nullptr;
    std::vector<EmittedEvent> events;
    std::vector<int> exit_requests;
    RunEventCallback program_callback;
};

// A minimal context with one window labelled main, which is also the only window the capabilities
// name.
Context Harness::test_context(std::string identifier)
{
    Context context;
    context.identity.product_name = "Test";
    context.identity.version = "0.0.1";
    context.identity.identifier = std::move(identifier);
    WindowConfig main;
    main.label = "main";
    main.title = "Test";
    context.windows.push_back(main);
    context.permissions.capability_windows = { "main" };
    return context;
}

// The backend and both observers are installed before start, so events raised during startup are
// recorded. The callbacks capture the raw Impl pointer, which stays valid for the Harness's life.
Harness::Harness(Builder builder, Context context, HarnessOptions options)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->core = std::make_shared<detail::AppCore>(std::move(builder.parts()), std::move(context));
    auto backend = std::make_unique<HeadlessBackend>(*m_impl->core, m_impl->mutex, m_impl->wake);
    m_impl->backend = backend.get();
    backend->set_tray_host(options.tray_host);
    backend->set_desktop_minimizes(options.desktop_minimizes);
    m_impl->core->set_backend(std::move(backend));
    m_impl->core->set_emit_observer([impl = m_impl.get()](std::string const& event, std::string const& payload) {
        // Parsing with exceptions off gives a discarded value for a non-JSON payload, and the raw
        // text is kept beside it.
        auto value = nlohmann::json::parse(payload, nullptr, false); // discarded when not JSON
        std::lock_guard lock(impl->mutex);
        impl->events.push_back({ event, std::move(value), payload });
    });
    m_impl->core->set_run_callback([impl = m_impl.get()](AppHandle const& app, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) {
            std::lock_guard lock(impl->mutex);
            // An exit request without a code is recorded as 0.
            impl->exit_requests.push_back(event.code.value_or(0));
        }
        // The test's own callback, if one is set, sees every run event after the harness has
        // recorded it.
        if (impl->program_callback)
            impl->program_callback(app, event);
    });
    (void)m_impl->core->start();
}

Harness::~Harness()
{
    // Tasks may hold handles on the app; stopping the runtime releases them.
    m_impl->core->runtime().shutdown();
    // The queue is then drained once, so functions posted while stopping still run.
    m_impl->backend->run_queued();
}

AppHandle Harness::handle() const { return m_impl->core->handle(); }

void Harness::pump() { m_impl->backend->run_queued(); }

// Returns true as soon as done holds. Otherwise it drains the queue, waits up to 5 ms or until
// woken, and repeats. At the deadline the queue is drained one last time and done decides the
// result, so work queued just before the timeout still counts.
bool Harness::pump_until(std::function<bool()> done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        m_impl->backend->run_queued();
        if (done())
            return true;
        std::unique_lock lock(m_impl->mutex);
        // More work arrived while done was being checked, so it is drained before any wait.
        if (m_impl->backend->has_queued())
            continue;
        // Conditions can also turn true on other threads without queuing
        // anything here, so look again at a short interval.
        auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        // Only a timeout on the final wait, the one capped at the deadline, ends the loop; a 5 ms
        // step or a wake-up goes round again. With a 20 ms timeout, for example, there are about
        // four 5 ms waits, and the fourth, reaching the deadline, ends it.
        if (m_impl->wake.wait_until(lock, next) == std::cv_status::timeout && next == deadline) {
            lock.unlock();
            m_impl->backend->run_queued();
            return done();
        }
    }
}

std::optional<Answer> Harness::invoke(std::string const& command, nlohmann::ordered_json args, std::string const& window, std::chrono::milliseconds timeout)
{
    // Written as the page writes it, so that it goes the way a page's message goes.
    nlohmann::ordered_json message { { "cmd", command }, { "args", std::move(args) } };
    return post_message(json_text(message), window, timeout);
}

std::optional<Answer> Harness::post_message(std::string const& message, std::string const& window, std::chrono::milliseconds timeout)
{
    // Shared so the responder can still write somewhere if it runs on another thread, or after
    // this call has timed out and returned.
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder([impl = m_impl.get(), answer](bool ok, std::string text) {
        auto value = nlohmann::json::parse(text, nullptr, false); // discarded when not JSON
        {
            std::lock_guard lock(impl->mutex);
            *answer = Answer { ok, std::move(value), std::move(text) };
        }
        impl->wake.notify_all();
    });
    // The core may answer at once or from a queued function; either way the pump below sees the
    // answer once it is written.
    m_impl->core->receive(message, window, Origin::Local, std::move(responder));
    pump_until(
        [&] {
            std::lock_guard lock(m_impl->mutex);
            return answer->has_value();
        },
        timeout);
    std::lock_guard lock(m_impl->mutex);
    // Empty when no answer came before the timeout.
    return *answer;
}

std::vector<EmittedEvent> Harness::events() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->events;
}

void Harness::clear_events()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->events.clear();
}

// Goes through the backend's close, so the core can still veto it; returns false when it does.
bool Harness::request_close(std::string const& window) { return m_impl->backend->close(window); }

bool Harness::window_visible(std::string const& window) const { return m_impl->backend->window_visible(window); }

bool Harness::window_minimized(std::string const& window) const { return m_impl->backend->window_minimized(window); }

void Harness::user_restores(std::string const& window) { (void)m_impl->backend->restore(window); }

void Harness::set_tray_host(bool present)
{
    m_impl->backend->set_tray_host(present);
    // The backend's answer is updated first, and then the core hears that the tray host changed.
    m_impl->core->tray_shown_changed(present);
}

void Harness::lose_display() { m_impl->core->display_lost(); }

std::vector<std::string> Harness::window_calls(std::string const& window) const { return m_impl->backend->calls(window); }

std::vector<std::string> Harness::pushed_scripts(std::string const& window) const { return m_impl->backend->pushed(window); }

void Harness::set_run_event_callback(RunEventCallback callback) { m_impl->program_callback = std::move(callback); }

std::vector<int> Harness::exit_requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->exit_requests;
}

std::optional<int> Harness::exit_code() const { return m_impl->backend->exit_code(); }

}
