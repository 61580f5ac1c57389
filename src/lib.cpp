/*
 * Wires the program's start: make_builder registers the plug-ins, the setup hook, the command
 * handler and the window hook, and run builds the application and enters its event loop. setup
 * resolves the data folder, then loads the settings and history from it into the shared AppState
 * and spawns the monitor, which shares the same HistoryStore. The window and run-event hooks hide
 * the window on close when set to, and save the history when the program is leaving. Searches
 * stopped at the regex engine's limits are logged once per process.
 */
#include "lib.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "backends/select.hpp"
#include "commands.hpp"
#include "data_folder.hpp"
#include "history.hpp"
#include "monitor.hpp"
#include "platform/file.hpp"
#include "platform/folder.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/log.hpp"
#include "shell/plugins.hpp"
#include "state.hpp"
#include "system.hpp"
#include "tray.hpp"

namespace velmora {

namespace {

constexpr std::string_view TARGET = "velmora_lib";

// stdout at Info, with the gtk and webkit targets raised to Warn.
shell::log::Config log_config()
{
    return {
        .outputs = { shell::log::Output::Stdout },
        .level = shell::log::Level::Info,
        .targets = { { "gtk", shell::log::Level::Warn }, { "webkit", shell::log::Level::Warn } },
    };
}

// "?" covers a value outside the three enumerators.
std::string_view limit_name(platform::RegexLimit limit)
{
    switch (limit) {
    case platform::RegexLimit::Match: return "pasos";
    case platform::RegexLimit::Depth: return "profundidad";
    case platform::RegexLimit::Heap: return "memoria";
    }
    return "?";
}

// The first search of the process that stopped at the engine's limits, and so
// found nothing, is logged.
void warn_regex_limit(platform::RegexLimit limit, std::string_view pattern)
{
    // Once is enough to say that some text was not read; a page or listing
    // that trips the limit would trip it on every reading.
    static std::atomic_flag warned;
    // test_and_set returns the previous value, so across all threads only the first caller logs.
    if (warned.test_and_set())
        return;
    shell::log::warn(TARGET,
        "una búsqueda con el patrón {} se detuvo en el límite de {} del motor de expresiones regulares y se tomó "
        "como sin coincidencia; no se avisará de las siguientes",
        platform::quoted(pattern), limit_name(limit));
}

}

std::filesystem::path system_temp_dir()
{
    // TMPDIR may name a missing folder or a file; the standard form throws then.
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        return "/tmp";
    return folder;
}

std::filesystem::path resolve_data_dir(const std::expected<std::filesystem::path, shell::Error>& app_data_dir)
{
    // The fallback is computed first so it can be compared with the choice. When the shell's
    // folder is the fallback itself, or cannot be resolved, claim_fallback alone decides.
    auto fallback = system_temp_dir() / "velmora";
    std::filesystem::path chosen;
    if (app_data_dir) {
        chosen = *app_data_dir;
    } else {
        shell::log::warn(TARGET, "no se pudo resolver app_data_dir; usando directorio temporal");
        chosen = fallback;
    }
    if (chosen != fallback) {
        // A folder that cannot be created here, e.g. one under a read-only home, sends the choice
        // to the fallback with a warning.
        if (platform::create_private_folders(chosen))
            return chosen;
        shell::log::warn(TARGET, "sin acceso a {}; usando directorio temporal {}", chosen.string(), fallback.string());
    }
    return claim_fallback(fallback);
}

// Only an exact match counts; "--minimized=1" does not.
bool should_start_hidden(const std::vector<std::string>& args, const AppSettings& settings)
{
    for (auto const& arg : args) {
        if (arg == "--minimized")
            return true;
    }
    return settings.start_minimized;
}

std::optional<shell::Window> get_main_window(const shell::AppHandle& app) { return app.get_webview_window("main"); }

std::expected<void, shell::Error> setup(const shell::AppHandle& app, const StartOptions& options)
{
    // The data folder comes first because settings and history are read from it; an empty one
    // gives a history with an empty path.
    auto data_dir = resolve_data_dir(app.app_data_dir());
    auto system_info = identify_system_at_startup();
    auto backend = select_backend(system_info.manufacturer);
    auto settings = load_settings(data_dir);
    // The store is shared by AppState, which saves it on exit, and by the monitor, which records
    // into it.
    auto history = std::make_shared<HistoryStore>(history_file_path(data_dir), load_history(data_dir));

    auto state = std::make_shared<AppState>(data_dir, system_info, std::move(backend), history, settings);
    app.manage(state);

    // A tray failure is only logged; setup still succeeds.
    if (auto tray = build_tray(app); !tray)
        shell::log::warn(TARGET, "no se pudo inicializar la bandeja: {}", tray.error().message);

    auto monitor = std::make_shared<MonitorState>();
    // The monitor starts before the window is hidden, and loops for the life of the runtime.
    app.runtime().spawn(run_monitor(app, history, monitor, options.monitor_period));

    if (should_start_hidden(shell::command_line_args(), settings)) {
        if (auto window = get_main_window(app))
            start_hidden(*window, options.tray_wait);
    }
    return {};
}

namespace {

// Tiling desktops and an X server without a window manager leave a minimized
// window where it is: the close then goes on as with "minimize to tray" off.
void close_after_all(const shell::Window& window)
{
    shell::log::info(TARGET, "el escritorio no ha minimizado la ventana: se cierra el programa");
    window.app().exit(0);
}

}

void on_window_event(const shell::Window& window, shell::WindowEvent& event)
{
    // The main window's focus is handled, and nothing else is done for that event.
    if (event.kind == shell::WindowEvent::Kind::Focused && window.label() == "main") {
        on_main_window_focused(window.app());
        return;
    }
    if (event.kind != shell::WindowEvent::Kind::CloseRequested)
        return;
    auto state = window.app().state<AppState>();
    // With no AppState the close is also turned into a hide; close_after_all is passed in for the
    // case in its comment.
    if (!state || state->settings_copy().minimize_to_tray) {
        event.prevent_close();
        hide_main_window(window, close_after_all);
    }
}

void handle_run_event(const shell::AppHandle& app, shell::RunEvent& event)
{
    // The history is saved on the way out. A lost display ends the process right
    // after this returns: the save is made here, on the thread that found the loss.
    if (event.kind != shell::RunEvent::Kind::ExitRequested && event.kind != shell::RunEvent::Kind::DisplayLost)
        return;
    // A failed save is ignored; the process is leaving either way.
    if (auto state = app.state<AppState>())
        (void)state->history_store->save();
}

shell::Builder make_builder(StartOptions options)
{
    shell::Builder builder;
    builder.plugin(shell::plugins::log(log_config()))
        .plugin(shell::plugins::links())
        .plugin(shell::plugins::notification())
        .plugin(shell::plugins::autostart({ "--minimized" }))
        .plugin(shell::plugins::store())
        .plugin(shell::plugins::dialog())
        .plugin(shell::plugins::fs())
        .plugin(shell::plugins::os())
        .plugin(shell::plugins::opener());
    // options is captured by value, so the hook does not depend on this builder call's argument.
    builder.setup([options](const shell::AppHandle& app) { return setup(app, options); })
        .invoke_handler(invoke_handler)
        .on_window_event(on_window_event);
    // These are process-wide handlers, set before setup runs, so its reads and writes already
    // report through them.
    platform::set_regex_limit_handler(warn_regex_limit);
    platform::set_unlocked_write_handler(warn_unlocked_save);
    platform::set_durability_handler(warn_unflushed_save);
    return builder;
}

void run()
{
    auto builder = make_builder();
    // The context is generated on a thread with an 8 MiB stack.
    auto context = shell::generate_context_on_thread(8 * 1024 * 1024);
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().message.c_str());
        std::exit(EXIT_FAILURE);
    }
    auto app = std::move(builder).build(std::move(*context));
    if (!app) {
        std::fprintf(stderr, "error al construir la aplicación: %s\n", app.error().message.c_str());
        std::exit(EXIT_FAILURE);
    }
    // Hands the main thread to the event loop; run is [[noreturn]], and exits only from within it.
    app->run(handle_run_event);
}

}
