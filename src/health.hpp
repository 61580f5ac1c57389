#pragma once
// The battery's wear data from the firmware's WMI classes in root\wmi.

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace velmora {

struct BatteryHealth {
    double design_capacity_mwh { 0 };
    double full_charge_capacity_mwh { 0 };
    double health_percent { 0 };
    std::optional<uint32_t> cycle_count;
    std::string manufacturer;
    std::string device_name;
    std::string serial_number;
    std::optional<std::string> manufacture_date; // never known
};

// One root\wmi connection, three queries. Blocking: run it on the blocking pool.
[[nodiscard]] Result<BatteryHealth> read_battery_health();

// The compact JSON object of the eight fields; a value that is not finite is null.
[[nodiscard]] std::string write_battery_health(const BatteryHealth&);

}
