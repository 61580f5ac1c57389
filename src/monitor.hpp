#pragma once
// The monitor: every few seconds it reads the battery, records it, pushes it to
// the interface and the tray, raises the notices, switches the power plan and
// re-applies the stored charge limit once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "battery.hpp"
#include "config.hpp"
#include "history.hpp"
#include "shell/app.hpp"

namespace velmora {

struct MonitorState {
    std::mutex mutex; // the monitor lock; taken before the history lock, never after
    uint32_t ticks { 0 };
    bool low_notified { false };
    bool full_notified { false };
    bool hot_notified { false };
    std::optional<ChargeState> last_state;
};

struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// What one cycle's notification step decided.
struct CycleDecision {
    std::vector<Notice> notices;          // in the order low, full, hot
    std::optional<std::string> plan_guid; // the power plan to switch to, if any
};

inline constexpr std::chrono::seconds MONITOR_PERIOD { 5 };
inline constexpr uint32_t MONITOR_SAVE_EVERY = 60;

// "Batería: 80% · cargando".
std::string tooltip_text(const BatteryInfo&);

// The notification and power-plan step of a cycle, under the monitor lock:
// re-arms and raises the notice flags and records the state for the next cycle.
CycleDecision decide_cycle(MonitorState&, const BatteryInfo&, const AppSettings&);

// The task body. Runs a cycle at once, then waits `period` after each one.
shell::Task<void> run_monitor(shell::AppHandle app, std::shared_ptr<HistoryStore> history, std::shared_ptr<MonitorState> state,
    std::chrono::steady_clock::duration period = MONITOR_PERIOD);

// One cycle; an error when the reading failed (nothing else then ran).
shell::Task<Result<void>> monitor_cycle(const shell::AppHandle& app, HistoryStore& history, MonitorState& state);

}
