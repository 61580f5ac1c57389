#pragma once
// The live battery reading and the charging-state enumeration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velmora {

enum class ChargeState { Charging, Discharging, Full, Idle, Unknown };

// "charging", "discharging", "full", "idle", "unknown".
std::string_view charge_state_name(ChargeState);
// The state whose name this is, exactly; none for any other text.
std::optional<ChargeState> charge_state_from_name(std::string_view);
// Appends "state":"<name>" to a JSON object being written.
void write_state_entry(std::string& out, ChargeState);

struct BatteryInfo {
    double percent { 0 };
    ChargeState state { ChargeState::Unknown };
    std::optional<int64_t> time_remaining_minutes;
    std::optional<int64_t> time_to_full_minutes;
    double power_watts { 0 };
    double voltage { 0 };
    std::string chemistry;
    bool on_ac { false };
    std::optional<double> temperature_c;
};

// The live reading over WMI (root\cimv2, then root\wmi twice) and the power
// status. Blocking: run it on the blocking pool.
[[nodiscard]] Result<BatteryInfo> read_battery_info();

// The compact JSON object of the nine fields; a value that is not finite is null.
[[nodiscard]] std::string write_battery_info(const BatteryInfo&);

}
