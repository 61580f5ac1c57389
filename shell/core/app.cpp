/*
 * Window and AppHandle are small handles that each copy a shared_ptr to the same AppCore, so any
 * copy keeps the core, its backend and its context alive. Window operations run directly when
 * called on the main thread and return the backend's result. From other threads they are queued
 * and report success at once. Copies of a Responder share one State, so a command is settled once,
 * and with a failure if every copy is dropped first. The rest builds XDG folder paths, JSON text,
 * error texts and the process arguments.
 */
#include "shell/app.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "app_core.hpp"

namespace shell {

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : m_core(std::move(core))
    , m_label(std::move(label))
{
}

namespace {

// The queued lambda captures core by value, so the core outlives the task even if every handle is
// gone by the time it runs.
std::expected<void, Error> window_call(std::shared_ptr<detail::AppCore> const& core, std::string const& label, detail::WindowOp op)
{
    auto& backend = core->backend();
    if (backend.on_main_thread())
        return backend.window_op(label, op);
    // From another thread the call is queued; its failure can only be logged there.
    backend.run_on_main([core, label, op] { (void)core->backend().window_op(label, op); });
    return {};
}

}

std::expected<void, Error> Window::show() const { return window_call(m_core, m_label, detail::WindowOp::Show); }
std::expected<void, Error> Window::hide() const { return window_call(m_core, m_label, detail::WindowOp::Hide); }
std::expected<void, Error> Window::unminimize() const { return window_call(m_core, m_label, detail::WindowOp::Unminimize); }
std::expected<void, Error> Window::minimize() const { return window_call(m_core, m_label, detail::WindowOp::Minimize); }
std::expected<void, Error> Window::set_focus() const { return window_call(m_core, m_label, detail::WindowOp::SetFocus); }
std::expected<void, Error> Window::close() const { return window_call(m_core, m_label, detail::WindowOp::Close); }
bool Window::is_visible() const { return m_core->backend().window_visible(m_label); }
bool Window::is_out_of_sight() const
{
    auto& backend = m_core->backend();
    // A hidden window is never out of sight, because the backend is asked about sight only when
    // the window is visible.
    return backend.window_visible(m_label) && backend.window_out_of_sight(m_label);
}

std::expected<void, Error> Window::minimize_or(std::function<void(Window const&)> left_in_sight) const
{
    auto& backend = m_core->backend();
    // If the minimize fails, no watch is installed and the callback never runs. Otherwise the
    // callback gets a fresh Window rebuilt from the captured core and label, and an empty callback
    // is skipped.
    auto watch = [core = m_core, label = m_label, left_in_sight = std::move(left_in_sight)] {
        if (auto minimized = core->backend().window_op(label, detail::WindowOp::Minimize); !minimized)
            return minimized;
        core->backend().watch_minimize(label, [core, label, left_in_sight] {
            if (left_in_sight)
                left_in_sight(Window(core, label));
        });
        return std::expected<void, Error> {};
    };
    if (backend.on_main_thread())
        return watch();
    // Off the main thread the answer is success even before the minimize has been tried.
    backend.run_on_main([watch = std::move(watch)] { (void)watch(); });
    return {};
}

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core)
    : m_core(std::move(core))
{
}

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const
{
    std::string name(label);
    for (auto const& w : m_core->context().windows) {
        // A window must both be declared in the configuration and still exist in the backend; a
        // configured window the backend has closed yields none.
        if (w.label == name && m_core->backend().window_exists(name))
            return Window(m_core, name);
    }
    return std::nullopt;
}

std::expected<void, Error> AppHandle::emit(std::string_view event, nlohmann::ordered_json const& payload) const
{
    return m_core->emit(std::string(event), json_text(payload));
}

std::expected<void, Error> AppHandle::emit_json_text(std::string_view event, std::string payload) const
{
    return m_core->emit(std::string(event), std::move(payload));
}

namespace {

// <variable>/<identifier>, else <home>/<fallback>/<identifier>; a relative value
// counts as unset, as the base-directory rules say.
std::expected<std::filesystem::path, Error> user_folder(
    std::string const& identifier, char const* variable, std::filesystem::path const& fallback)
{
    if (identifier.empty())
        return std::unexpected(Error { "the application identifier is empty" });
    // Example: XDG_DATA_HOME=/data with identifier app.id gives /data/app.id; without a usable
    // value and with HOME=/home/u, the data folder becomes /home/u/.local/share/app.id.
    if (char const* base = std::getenv(variable); base && std::filesystem::path(base).is_absolute())
        return std::filesystem::path(base) / identifier;
    if (char const* home = std::getenv("HOME"); home && std::filesystem::path(home).is_absolute())
        return std::filesystem::path(home) / fallback / identifier;
    return std::unexpected(Error { "unknown path: no home directory" });
}

}

std::expected<std::filesystem::path, Error> AppHandle::app_data_dir() const
{
    return user_folder(m_core->context().identity.identifier, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::expected<std::filesystem::path, Error> AppHandle::app_cache_dir() const
{
    return user_folder(m_core->context().identity.identifier, "XDG_CACHE_HOME", ".cache");
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const { return m_core->manage(type, std::move(value)); }
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const { return m_core->state(type); }
std::vector<std::shared_ptr<Plugin>> const& AppHandle::plugins() const { return m_core->plugins(); }

AppHandle Window::app() const { return AppHandle(m_core); }
void AppHandle::exit(int code) const { m_core->exit_async(code); }
void AppHandle::run_on_main_thread(std::function<void()> fn) const
{
    // On the main thread fn runs before this returns; elsewhere it runs only once the main loop
    // takes it.
    if (m_core->backend().on_main_thread())
        fn();
    else
        m_core->backend().run_on_main(std::move(fn));
}
bool AppHandle::on_main_thread() const { return m_core->backend().on_main_thread(); }
Runtime& AppHandle::runtime() const { return m_core->runtime(); }
Context const& AppHandle::config() const { return m_core->context(); }

// Shared by every copy of a Responder. The destructor runs when the last copy goes and answers
// false then if nobody settled.
struct Responder::State {
    std::mutex mutex;
    Sink sink;
    bool answered = false;
    ~State()
    {
        if (!answered && sink)
            sink(false, json_text("the command ended without an answer"));
    }
};

Responder::Responder(Sink sink)
    : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void Responder::settle(bool ok, std::string json) const
{
    Sink sink;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->answered)
            return;
        m_state->answered = true;
        // The sink is moved out under the lock and called after the lock is released, so a sink
        // that calls answered() does not deadlock, and a racing second settle returns without
        // calling anything.
        sink = std::move(m_state->sink);
    }
    sink(ok, std::move(json));
}

void Responder::resolve(nlohmann::ordered_json const& value) const { settle(true, json_text(value)); }
void Responder::resolve_json_text(std::string json) const { settle(true, std::move(json)); }
void Responder::reject(nlohmann::ordered_json const& error) const { settle(false, json_text(error)); }

bool Responder::answered() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->answered;
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_text(std::string_view command, std::string_view type_name)
{
    return fmt::format("state not managed for command `{}`: no `{}` registered", command, type_name);
}

App::App(std::shared_ptr<detail::AppCore> core)
    : m_core(std::move(core))
{
}

AppHandle App::handle() const { return m_core->handle(); }

Builder::Builder() = default;
// Plugins accumulate in call order, while setup, invoke_handler and on_window_event each replace
// what was set before.
Builder& Builder::plugin(std::shared_ptr<Plugin> p)
{
    m_parts.plugins.push_back(std::move(p));
    return *this;
}
Builder& Builder::setup(SetupHook hook)
{
    m_parts.setup = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_parts.invoke = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook)
{
    m_parts.window_event = std::move(hook);
    return *this;
}
Builder& Builder::runtime_options(Runtime::Options options)
{
    m_parts.runtime = options;
    return *this;
}

std::string json_text(nlohmann::ordered_json const& value)
{
    // Compact output, with no indentation and no ASCII escaping; invalid UTF-8 is replaced instead
    // of making dump throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> command_line_args()
{
    // The file holds each argument followed by a NUL. Example: a\0\0b\0 gives {a, "", b}, so empty
    // arguments in the middle are kept. The final NUL adds no extra entry, because the loop stops
    // when start reaches the size. An unreadable file gives an empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}
