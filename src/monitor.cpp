/*
 * Reads the battery periodically on the blocking pool, records each reading in the history, and
 * sends it to the web view and the tray tooltip. decide_cycle keeps one flag per notice in
 * MonitorState under its mutex, so each notice fires once until its condition clears; it also
 * picks a power plan on a switch between mains and battery. run_monitor loops monitor_cycle, then
 * sleeps. Every MONITOR_SAVE_EVERY completed cycles the history is saved, and the charge limit is
 * tried in the first cycle that finds AppState.
 */
#include "monitor.hpp"

#include <cmath>

#include <fmt/format.h>

#include "blocking.hpp"
#include "power.hpp"
#include "shell/log.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/tray.hpp"
#include "state.hpp"

namespace velmora {

namespace {

constexpr std::string_view MONITOR_TARGET = "velmora_lib::monitor";

std::string_view tooltip_word(ChargeState state)
{
    switch (state) {
    case ChargeState::Charging: return "cargando";
    case ChargeState::Discharging: return "descargando";
    case ChargeState::Full: return "llena";
    case ChargeState::Idle: return "enchufada";
    // Unknown shows an em dash.
    case ChargeState::Unknown: return "\u2014";
    }
    return "\u2014";
}

// Only Discharging and Unknown count as on battery.
bool on_mains(ChargeState state) { return state == ChargeState::Charging || state == ChargeState::Full || state == ChargeState::Idle; }

}

// The percent is rounded for display: 79.6 shows as 80%.
std::string tooltip_text(const BatteryInfo& reading) { return fmt::format("Batería: {:.0f}% · {}", reading.percent, tooltip_word(reading.state)); }

CycleDecision decide_cycle(MonitorState& monitor, const BatteryInfo& reading, const AppSettings& settings)
{
    CycleDecision decision;
    std::lock_guard lock(monitor.mutex);
    double p = reading.percent;
    ChargeState s = reading.state;
    auto t = reading.temperature_c;
    auto prev = monitor.last_state;

    // Flags are cleared before the checks below. The temperature flag has 3 °C of hysteresis: with
    // a threshold of 45 it fires at 45.0 and clears only below 42, so readings swinging between 44
    // and 46 notify once. A missing temperature counts as 0 and clears it.
    if (s == ChargeState::Charging || s == ChargeState::Full || s == ChargeState::Idle)
        monitor.low_notified = false;
    if (s != ChargeState::Full)
        monitor.full_notified = false;
    if (t.value_or(0.0) < static_cast<double>(settings.high_temp_threshold) - 3.0)
        monitor.hot_notified = false;

    if (settings.notify_low_battery && !monitor.low_notified && s == ChargeState::Discharging
        && p <= static_cast<double>(settings.low_battery_threshold)) {
        monitor.low_notified = true;
        decision.notices.push_back({ "Batería baja", fmt::format("Queda el {:.0f} %. Conecta el cargador.", p) });
    }
    // Needs a change into Full. On the first cycle prev is empty, which is not Full, so starting
    // at Full notifies once.
    if (settings.notify_full_charge && !monitor.full_notified && prev != ChargeState::Full && s == ChargeState::Full) {
        monitor.full_notified = true;
        decision.notices.push_back({ "Carga completa", "Puedes desenchufar el cargador para preservar la batería." });
    }
    if (settings.notify_high_temp && !monitor.hot_notified && t && *t >= static_cast<double>(settings.high_temp_threshold)) {
        monitor.hot_notified = true;
        decision.notices.push_back({ "Temperatura alta", fmt::format("La batería está a {:.0f} °C.", *t) });
    }
    // Stored after the checks, so the next cycle compares against this reading.
    monitor.last_state = s;

    // Only a crossing between the mains and battery sides switches; Charging to Full does not, and
    // Full to Discharging picks the battery plan. The first reading, with no prev, never switches.
    if (settings.auto_switch_power_plan && prev && on_mains(*prev) != on_mains(s))
        decision.plan_guid = on_mains(s) ? settings.power_plan_on_ac : settings.power_plan_on_battery;
    return decision;
}

shell::Task<Result<void>> monitor_cycle(const shell::AppHandle& app, HistoryStore& history, MonitorState& monitor)
{
    auto& runtime = app.runtime();
    auto reading = settled(co_await runtime.spawn_blocking([] { return read_battery_info(); }));
    if (!reading)
        co_return std::unexpected(reading.error());

    // Recorded before AppState is looked up, so readings are kept even without it.
    history.record(*reading);
    // The same text that battery_info answers.
    (void)app.emit_json_text("battery://update", write_battery_info(*reading));
    if (auto tray = app.trays().find("main"))
        tray->set_tooltip(tooltip_text(*reading));

    if (auto state = app.state<AppState>()) {
        // A copy, so settings changed during this cycle's awaits do not alter it.
        auto settings = state->settings_copy();
        auto decision = decide_cycle(monitor, *reading, settings);
        for (auto const& notice : decision.notices) {
            // Handing a notice to the desktop's service is a bus call that may
            // wait: it goes to the blocking pool like the rest of the slow work.
            auto notifications = app.plugin<shell::NotificationPlugin>();
            if (!notifications)
                continue;
            auto show = [notifications, notice] { return notifications->show(notice.title, notice.body); };
            (void)co_await runtime.spawn_blocking(std::move(show));
        }
        if (decision.plan_guid) {
            auto activate = [guid = *decision.plan_guid] { return activate_power_plan(guid); };
            (void)co_await runtime.spawn_blocking(std::move(activate));
        }
        if (!state->limit_applied.load()) {
            if (settings.charge_limit) {
                auto apply = [backend = state->backend, limit = *settings.charge_limit] { return backend->set_limit(limit); };
                (void)co_await runtime.spawn_blocking(std::move(apply));
            }
            // Set whether or not a limit is configured, and whatever set_limit returns, so later
            // cycles make no further attempt.
            state->limit_applied.store(true);
        }
    }

    // Only cycles that reach here count; a failed read returns earlier, so it neither ticks nor
    // saves.
    std::lock_guard lock(monitor.mutex);
    ++monitor.ticks;
    if (monitor.ticks % MONITOR_SAVE_EVERY == 0)
        (void)history.save();
    co_return Result<void> {};
}

shell::Task<void> run_monitor(shell::AppHandle app, std::shared_ptr<HistoryStore> history, std::shared_ptr<MonitorState> state,
    std::chrono::steady_clock::duration period)
{
    for (;;) {
        // An error is logged and the loop goes on. The sleep follows each cycle, so the period
        // runs from one cycle's end to the next start.
        auto cycle = co_await monitor_cycle(app, *history, *state);
        if (!cycle)
            shell::log::warn(MONITOR_TARGET, "monitor tick error: {}", error_display(cycle.error()));
        co_await app.runtime().sleep(period);
    }
}

}
