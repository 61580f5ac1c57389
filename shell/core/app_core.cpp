#include "app_core.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core_commands.hpp"
#include "shell/log.hpp"

namespace shell::detail {

namespace {

nlohmann::ordered_json as_object(nlohmann::ordered_json args)
{
    return args.is_object() ? std::move(args) : nlohmann::ordered_json::object();
}

// True once the arrays and objects of a JSON text nest deeper than `limit`; brackets
// inside strings do not count. A text the parser accepts nests exactly as counted
// here, and the parser stops at the first fault, so it never goes deeper.
bool nested_deeper_than(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character, a quote included, stays in the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}

AppCore::AppCore(Builder::Parts parts, Context context)
    : m_parts(std::move(parts))
    , m_context(std::move(context))
    , m_runtime(std::make_unique<Runtime>(m_parts.runtime))
{
}

AppCore::~AppCore() { m_runtime->shutdown(); }

std::expected<void, Error> AppCore::start()
{
    auto app = handle();
    for (auto const& plugin : m_parts.plugins)
        plugin->initialize(app);
    if (m_parts.setup)
        return m_parts.setup(app);
    return {};
}

void AppCore::receive(std::string_view text, std::string window, Origin origin, Responder responder)
{
    // Copying or printing a parsed tree recurses once per level, so a tree as deep as
    // a page cares to write would overflow the stack: such a message is never built.
    if (nested_deeper_than(text, MAX_MESSAGE_DEPTH)) {
        responder.reject(fmt::format("malformed message: nested deeper than {} levels", MAX_MESSAGE_DEPTH));
        return;
    }
    // Ordered, so that a command reads its arguments in the page's document order.
    auto message = nlohmann::ordered_json::parse(text, nullptr, false);
    auto command = message.find("cmd");
    if (!message.is_object() || command == message.end() || !command->is_string()) {
        responder.reject("malformed message");
        return;
    }
    auto args = message.find("args");
    dispatch(command->get<std::string>(), args == message.end() ? nlohmann::ordered_json::object() : std::move(*args),
        std::move(window), origin, std::move(responder));
}

void AppCore::dispatch(std::string command, nlohmann::ordered_json args, std::string window, Origin origin, Responder responder)
{
    args = as_object(std::move(args));
    if (auto plugin = plugin_of(command)) {
        if (auto granted = check_permission(m_context.permissions, command, window, origin); !granted) {
            responder.reject(granted.error().message);
            return;
        }
        std::string name(*plugin);
        PluginCall call { command.substr(command.find('|') + 1), nlohmann::json(args), std::move(window),
            global_scope(m_context.permissions, name), responder, handle(), name };
        if (dispatch_core(name, call))
            return;
        for (auto const& p : m_parts.plugins) {
            if (p->name() == name && p->handle(call))
                return;
        }
        responder.reject(unknown_command_text(command));
        return;
    }
    // The program's own commands need no grant, but only a window the grant covers,
    // showing our own page, may send them.
    if (origin != Origin::Local || !window_granted(m_context.permissions, window)) {
        responder.reject(fmt::format("command {} not allowed on window \"{}\"", command, window));
        return;
    }
    Invoke invoke { std::move(command), std::move(args), std::move(window), responder, handle() };
    if (!m_parts.invoke || !m_parts.invoke(invoke))
        responder.reject(unknown_command_text(invoke.command));
}

bool AppCore::dispatch_core(std::string const& plugin, PluginCall& call)
{
    if (plugin == "event")
        return event_command(*this, call);
    if (plugin == "window" || plugin == "webview")
        return window_command(*this, call);
    if (plugin == "app")
        return app_command(*this, call);
    if (plugin == "path")
        return path_command(*this, call);
    return false;
}

std::string AppCore::answer_envelope(bool ok, std::string const& json)
{
    std::string envelope = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    envelope.reserve(envelope.size() + json.size() + 1);
    envelope += json;
    envelope += '}';
    return envelope;
}

std::string AppCore::event_script(std::string const& event, std::vector<Listener> const& listeners, std::string const& payload)
{
    auto targets = nlohmann::ordered_json::array();
    for (auto const& l : listeners)
        targets.push_back({ { "id", l.id }, { "handler", l.handler } });
    // The payload goes in as the text it was written as.
    return fmt::format("window.__SHELL_IPC_PUSH__&&window.__SHELL_IPC_PUSH__({{\"event\":{},\"targets\":{},\"payload\":{}}});",
        json_text(event), json_text(targets), payload);
}

std::expected<void, Error> AppCore::emit(std::string const& event, std::string payload, std::optional<std::string> const& target)
{
    std::map<std::string, std::vector<Listener>> by_window;
    {
        std::lock_guard lock(m_listen_mutex);
        for (auto const& l : m_listeners)
            if (l.event == event && (!target || *target == l.window))
                by_window[l.window].push_back(l);
    }
    if (m_emit_observer)
        m_emit_observer(event, payload);
    auto shared = std::make_shared<std::string const>(std::move(payload));
    for (auto& [window, listeners] : by_window) {
        auto order = m_event_order.fetch_add(1) + 1;
        // An off-screen window's event is held here, without waking the main thread:
        // the check and the hold happen under the lock that showing the window
        // takes to deliver what was held, so nothing held can be missed.
        if (hold_if_hidden(window, event, order, shared))
            continue;
        m_backend->run_on_main([this, window, event, listeners = std::move(listeners), order, shared] {
            if (deliver_now(window, event, order, shared))
                m_backend->push_event(window, event_script(event, listeners, *shared));
        });
    }
    return {};
}

bool AppCore::hold_if_hidden(std::string const& window, std::string const& event, std::uint64_t order,
    std::shared_ptr<std::string const> const& payload)
{
    std::lock_guard lock(m_listen_mutex);
    return hold_locked(window, event, order, payload);
}

bool AppCore::deliver_now(std::string const& window, std::string const& event, std::uint64_t order,
    std::shared_ptr<std::string const> const& payload)
{
    std::lock_guard lock(m_listen_mutex);
    // Hidden or out of sight meanwhile: held after all.
    if (hold_locked(window, event, order, payload))
        return false;
    return newer_than_delivered(window, event, order);
}

bool AppCore::newer_than_delivered(std::string const& window, std::string const& event, std::uint64_t order)
{
    auto& delivered = m_delivered[window][event];
    if (order < delivered)
        return false;
    delivered = order;
    return true;
}

bool AppCore::on_screen(std::string const& window) const
{
    return m_backend->window_visible(window) && !m_backend->window_out_of_sight(window);
}

bool AppCore::hold_locked(std::string const& window, std::string const& event, std::uint64_t order,
    std::shared_ptr<std::string const> const& payload)
{
    if (on_screen(window))
        return false;
    // An event that was already on its way when the window was hidden may come
    // after a newer one of the same name: the newer stays.
    auto& held = m_held[window][event];
    if (order > held.order)
        held = { order, payload };
    return true;
}

void AppCore::window_shown(std::string const& window)
{
    std::vector<std::pair<std::string, HeldEvent>> held;
    std::vector<std::vector<Listener>> targets;
    {
        std::lock_guard lock(m_listen_mutex);
        auto it = m_held.find(window);
        // Shown but still out of sight (the tray's "Abrir panel" shows before it
        // restores): what is held waits for the restore.
        if (it == m_held.end() || !on_screen(window))
            return;
        held.assign(it->second.begin(), it->second.end());
        m_held.erase(it);
        std::sort(held.begin(), held.end(), [](auto const& a, auto const& b) { return a.second.order < b.second.order; });
        // Sent to the listeners the page has now, unless the page already has a newer one.
        for (auto const& [event, entry] : held) {
            auto& listeners = targets.emplace_back();
            if (!newer_than_delivered(window, event, entry.order))
                continue;
            for (auto const& l : m_listeners)
                if (l.event == event && l.window == window)
                    listeners.push_back(l);
        }
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!targets[i].empty())
            m_backend->push_event(window, event_script(held[i].first, targets[i], *held[i].second.payload));
    }
}

std::uint64_t AppCore::listen(std::string event, std::string window, std::int64_t handler)
{
    auto id = m_next_listener.fetch_add(1);
    std::lock_guard lock(m_listen_mutex);
    m_listeners.push_back({ id, std::move(event), std::move(window), handler });
    return id;
}

void AppCore::unlisten(std::string const& event, std::uint64_t id)
{
    std::lock_guard lock(m_listen_mutex);
    std::erase_if(m_listeners, [&](Listener const& l) { return l.id == id && l.event == event; });
}

void AppCore::forget_window(std::string const& window)
{
    std::lock_guard lock(m_listen_mutex);
    std::erase_if(m_listeners, [&](Listener const& l) { return l.window == window; });
    m_held.erase(window);
    m_delivered.erase(window);
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value)
{
    std::lock_guard lock(m_state_mutex);
    return m_states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type)
{
    std::lock_guard lock(m_state_mutex);
    auto it = m_states.find(type);
    return it == m_states.end() ? nullptr : it->second;
}

void AppCore::follow_tray(std::function<void(AppHandle const&, bool)> handler, bool shown)
{
    m_tray_handler = std::move(handler);
    m_tray_shown = shown;
}

void AppCore::tray_shown_changed(bool shown)
{
    if (shown == m_tray_shown)
        return;
    m_tray_shown = shown;
    // A copy: the handler may set another.
    if (auto handler = m_tray_handler)
        handler(handle(), shown);
}

bool AppCore::close_requested(std::string const& label)
{
    WindowEvent event { WindowEvent::Kind::CloseRequested };
    if (m_parts.window_event)
        m_parts.window_event(Window(shared_from_this(), label), event);
    return !event.close_prevented();
}

void AppCore::window_event(std::string const& label, WindowEvent::Kind kind)
{
    WindowEvent event { kind };
    if (m_parts.window_event)
        m_parts.window_event(Window(shared_from_this(), label), event);
}

void AppCore::run_event(RunEvent& event)
{
    auto app = handle();
    for (auto const& plugin : m_parts.plugins)
        plugin->on_run_event(app, event);
    if (m_run_callback)
        m_run_callback(app, event);
}

void AppCore::request_exit(std::optional<int> code)
{
    if (m_exiting)
        return;
    RunEvent requested { RunEvent::Kind::ExitRequested, code };
    run_event(requested);
    if (requested.exit_prevented())
        return;
    m_exiting = true;
    RunEvent exit { RunEvent::Kind::Exit, code };
    run_event(exit);
    m_backend->quit_loop(code.value_or(0));
}

void AppCore::exit_async(int code)
{
    auto self = shared_from_this();
    // The exit request is carried out by the loop after the caller (a command, a
    // menu handler) has returned, never in the middle of it.
    m_backend->post_to_main([self, code] { self->request_exit(code); });
}

void AppCore::display_lost()
{
    RunEvent lost { RunEvent::Kind::DisplayLost, 1 };
    run_event(lost);
}

std::string AppCore::page_scripts() const
{
    std::string scripts = ipc_page_script();
    for (auto const& plugin : m_parts.plugins) {
        auto script = plugin->page_script();
        if (!script.empty())
            scripts += "\n;" + script;
    }
    return scripts;
}

}
