/*
 * Connects page commands to handlers through the COMMANDS name table. In-place handlers answer on
 * the calling thread. Task handlers are spawned on the runtime and move blocking work to
 * spawn_blocking, where settled turns a cancelled job into an Other error. Every handler path ends
 * by resolving or rejecting the responder. That covers missing AppState, bad arguments, and the
 * success or failure of the work.
 */
#include "commands.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "args.hpp"
#include "backends/backend.hpp"
#include "battery.hpp"
#include "blocking.hpp"
#include "health.hpp"
#include "history.hpp"
#include "lib.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "power.hpp"
#include "report.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/plugins.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace velmora {

namespace {

using shell::Invoke;
using shell::Task;

// The page receives errors as text from error_display.
void answer_error(const shell::Responder& responder, const AppError& error) { responder.reject(error_display(error)); }

// Our writers produce the exact JSON text, and the page receives that text.
void answer_json_text(const shell::Responder& responder, std::string text) { responder.resolve_json_text(std::move(text)); }

// write turns the success value into the JSON text that is sent to the page.
template<typename T, typename Write>
void answer(const shell::Responder& responder, const Result<T>& result, Write&& write)
{
    if (!result)
        answer_error(responder, result.error());
    else
        answer_json_text(responder, write(*result));
}

// For actions with no value: success resolves with JSON null.
void answer_null(const shell::Responder& responder, const Result<void>& result)
{
    if (!result)
        answer_error(responder, result.error());
    else
        responder.resolve(nullptr);
}

// An empty result has already been rejected with the missing-state text, so callers only need to
// return.
std::shared_ptr<AppState> require_state(const Invoke& call)
{
    auto state = call.app.state<AppState>();
    if (!state)
        call.responder.reject(shell::missing_state_text(call.command, "velmora::AppState"));
    return state;
}

// A decode failure is rejected with its message, so the caller returns at once.
template<typename T>
bool decoded(const Invoke& call, const std::expected<T, std::string>& value)
{
    if (!value)
        call.responder.reject(value.error());
    return value.has_value();
}

Task<void> battery_info(Invoke call)
{
    auto reading = settled(co_await call.app.runtime().spawn_blocking([] { return read_battery_info(); }));
    answer(call.responder, reading, write_battery_info);
}

Task<void> battery_health(Invoke call)
{
    auto health = settled(co_await call.app.runtime().spawn_blocking([] { return read_battery_health(); }));
    answer(call.responder, health, write_battery_health);
}

Task<void> vendor_info(Invoke call)
{
    auto state = require_state(call);
    if (!state)
        co_return;
    // Captures the maker, the model and the back-end by value, so the blocking job does not read
    // AppState while it runs.
    auto job = [manufacturer = state->system_info.manufacturer, model = state->system_info.model, backend = state->backend]() -> Result<VendorInfo> {
        return build_vendor_info(manufacturer, model, backend);
    };
    auto info = settled(co_await call.app.runtime().spawn_blocking(std::move(job)));
    answer(call.responder, info, vendor_info_json);
}

Task<void> history(Invoke call)
{
    auto range_hours = args::u32(call.command, call.args, "rangeHours");
    if (!decoded(call, range_hours))
        co_return;
    auto state = require_state(call);
    if (!state)
        co_return;
    // The cast comes before the multiply because a 32-bit product would overflow; 24 hours gives
    // now minus 86,400,000 ms.
    int64_t since = now_millis() - static_cast<int64_t>(*range_hours) * 3'600'000;
    auto points = state->history_store->points_since(since);
    answer_json_text(call.responder, write_history_points(points));
}

Task<void> get_charge_limit(Invoke call)
{
    auto state = require_state(call);
    if (!state)
        co_return;
    auto job = [backend = state->backend] { return backend->current_limit(); };
    auto limit = settled(co_await call.app.runtime().spawn_blocking(std::move(job)));
    // Three outcomes: an error is rejected, no readable limit resolves to null, and a value
    // resolves to the number.
    if (!limit)
        answer_error(call.responder, limit.error());
    else if (!*limit)
        call.responder.resolve(nullptr);
    else
        call.responder.resolve(**limit);
}

Task<void> set_charge_limit(Invoke call)
{
    auto limit = args::u8(call.command, call.args, "limit");
    if (!decoded(call, limit))
        co_return;
    auto state = require_state(call);
    if (!state)
        co_return;
    auto job = [backend = state->backend, value = *limit] { return backend->set_limit(value); };
    auto applied = settled(co_await call.app.runtime().spawn_blocking(std::move(job)));
    if (!applied) {
        answer_error(call.responder, applied.error());
        co_return;
    }
    // Settings change only after the firmware accepted the limit. The save result and the result
    // of the update event are both ignored.
    state->with_settings([&](AppSettings& settings) {
        settings.charge_limit = *limit;
        // The limit is in force on the machine; a settings file that cannot be
        // written only loses the re-apply after the next start.
        (void)save_settings_file(state->data_dir, settings);
    });
    (void)emit_vendor_update(call.app);
    call.responder.resolve(nullptr);
}

Task<void> power_plans(Invoke call)
{
    auto plans = settled(co_await call.app.runtime().spawn_blocking([] { return list_power_plans(); }));
    answer(call.responder, plans, [](const std::vector<PowerPlan>& list) { return write_power_plans(list); });
}

Task<void> set_active_power_plan(Invoke call)
{
    // The GUID text is passed as it is to activate_power_plan on the blocking pool.
    auto guid = args::text(call.command, call.args, "guid");
    if (!decoded(call, guid))
        co_return;
    auto job = [guid = *guid] { return activate_power_plan(guid); };
    auto result = settled(co_await call.app.runtime().spawn_blocking(std::move(job)));
    answer_null(call.responder, result);
}

Task<void> generate_report(Invoke call)
{
    // The report is written under the app data folder; a missing folder is rejected before any
    // work starts.
    auto folder = call.app.app_data_dir();
    if (!folder) {
        answer_error(call.responder, AppError::other(folder.error().message));
        co_return;
    }
    auto job = [folder = *folder] { return generate_battery_report(folder); };
    auto report = settled(co_await call.app.runtime().spawn_blocking(std::move(job)));
    answer(call.responder, report, write_battery_report);
}

Task<void> open_report_html(Invoke call)
{
    auto path = args::text(call.command, call.args, "path");
    if (!decoded(call, path))
        co_return;
    // Opens the path directly on the task, without the blocking pool.
    auto opened = shell::opener::open_path(*path);
    if (!opened)
        answer_error(call.responder, AppError::shell(opened.error().message));
    else
        call.responder.resolve(nullptr);
}

void get_settings(Invoke& call)
{
    auto state = require_state(call);
    if (!state)
        return;
    auto settings = state->settings_copy();
    answer_json_text(call.responder, write_settings_compact(settings));
}

// Autostart is switched, when the plugin exists, before the settings are replaced; its result is
// ignored. The answer reflects only the file save.
void save_settings(Invoke& call)
{
    auto settings = args::settings(call.command, call.args, "settings");
    if (!decoded(call, settings))
        return;
    auto state = require_state(call);
    if (!state)
        return;
    if (auto autostart = call.app.plugin<shell::AutostartPlugin>()) {
        if (settings->start_with_windows)
            (void)autostart->enable();
        else
            (void)autostart->disable();
    }
    auto written = state->with_settings([&](AppSettings& in_force) {
        in_force = *settings;
        return save_settings_file(state->data_dir, in_force);
    });
    answer_null(call.responder, written);
}

// Starts a hidden PowerShell that relaunches the executable with elevation. This instance asks to
// exit only after that start succeeded, then resolves.
void relaunch_as_admin(Invoke& call)
{
    auto executable = platform::executable_path();
    if (!executable) {
        answer_error(call.responder, AppError::shell(executable.error()));
        return;
    }
    auto path_text = platform::decode_utf8_lossy(executable->string());
    auto started = platform::spawn_program("powershell",
        { "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", elevated_start_command(path_text) });
    if (!started) {
        answer_error(call.responder, AppError::shell(started.error().message));
        return;
    }
    call.app.exit(0);
    call.responder.resolve(nullptr);
}

void show_window(Invoke& call)
{
    show_main_window(call.app);
    call.responder.resolve(nullptr);
}

void hide_window(Invoke& call)
{
    if (auto window = get_main_window(call.app))
        hide_main_window(*window);
    call.responder.resolve(nullptr);
}

// Saves the history before exiting, ignoring any save failure.
void quit_app(Invoke& call)
{
    if (auto state = call.app.state<AppState>())
        (void)state->history_store->save();
    call.app.exit(0);
    call.responder.resolve(nullptr);
}

using InPlace = void (*)(Invoke&);
using Async = Task<void> (*)(Invoke);

// Each entry sets exactly one of in_place and task.
struct Command {
    std::string_view name;
    InPlace in_place;
    Async task;
};

// The count must match the entries: more than 17 initializers fail to compile.
constexpr std::array<Command, 17> COMMANDS { {
    { "battery_info", nullptr, battery_info },
    { "battery_health", nullptr, battery_health },
    { "vendor_info", nullptr, vendor_info },
    { "history", nullptr, history },
    { "get_charge_limit", nullptr, get_charge_limit },
    { "set_charge_limit", nullptr, set_charge_limit },
    { "power_plans", nullptr, power_plans },
    { "set_active_power_plan", nullptr, set_active_power_plan },
    { "generate_report", nullptr, generate_report },
    { "open_report_html", nullptr, open_report_html },
    { "get_settings", get_settings, nullptr },
    { "save_settings", save_settings, nullptr },
    { "is_elevated", [](Invoke& call) { call.responder.resolve(platform::is_elevated()); }, nullptr },
    { "relaunch_as_admin", relaunch_as_admin, nullptr },
    { "show_window", show_window, nullptr },
    { "hide_window", hide_window, nullptr },
    { "quit_app", quit_app, nullptr },
} };

}

// Scans the table for the first entry with the exact name. A task handler gets its own copy of the
// Invoke, because Async takes it by value. Returns false for an unknown name and leaves that call
// unanswered.
bool invoke_handler(Invoke& call)
{
    for (auto const& command : COMMANDS) {
        if (command.name != call.command)
            continue;
        if (command.in_place)
            command.in_place(call);
        else
            call.app.runtime().spawn(command.task(call));
        return true;
    }
    return false;
}

std::expected<void, shell::Error> emit_vendor_update(const shell::AppHandle& app) { return app.emit("vendor://update", nullptr); }

// Builds a single-quoted PowerShell string, doubling the apostrophe and the four typographic
// single quotes, which PowerShell also treats as quotes. Multibyte quotes are matched whole.
// Example: C:\it's\v.exe becomes 'C:\it''s\v.exe'.
std::string elevated_start_command(std::string_view executable)
{
    static constexpr std::array<std::string_view, 5> QUOTES { "'", "\u2018", "\u2019", "\u201A", "\u201B" };
    std::string quoted;
    for (size_t i = 0; i < executable.size();) {
        bool doubled = false;
        for (auto quote : QUOTES) {
            if (executable.substr(i).starts_with(quote)) {
                quoted.append(quote).append(quote);
                i += quote.size();
                doubled = true;
                break;
            }
        }
        if (!doubled)
            quoted += executable[i++];
    }
    return fmt::format("Start-Process -FilePath '{}' -Verb RunAs", quoted);
}

}
