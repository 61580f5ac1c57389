/*
 * Reads the battery's health through WMI and writes it as JSON for the interface.
 * read_battery_health opens a connection and takes the design capacity and identity strings from
 * the first BatteryStaticData row. It then reads the full-charge capacity and, where the firmware
 * offers it, the cycle count, and derives a health percentage from the two capacities.
 * write_battery_health writes fixed camelCase keys in a set order, with null for an absent cycle
 * count or manufacture date.
 */
#include "health.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json.hpp"
#include "wmi_values.hpp"

namespace velmora {

Result<BatteryHealth> read_battery_health()
{
    auto opened = open_wmi_namespace_wmi();
    if (!opened)
        return std::unexpected(std::move(opened).error());
    auto connection = std::move(opened).value();

    // A failed query or an empty result ends the whole reading; when several rows come back, only
    // the first is used.
    auto static_rows = connection->query("SELECT * FROM BatteryStaticData");
    if (!static_rows)
        return std::unexpected(error_from_wmi(std::move(static_rows).error()));
    if (static_rows->empty())
        return std::unexpected(AppError::other("BatteryStaticData no disponible"));
    auto const& static_data = static_rows->front();

    BatteryHealth health;
    // A missing or non-numeric capacity counts as 0, which later leaves health_percent unset.
    double design = variant_to_f64(wmi_property(static_data, "DesignedCapacity")).value_or(0);
    health.manufacturer = wmi_string(wmi_property(static_data, "ManufactureName"));
    health.device_name = wmi_string(wmi_property(static_data, "DeviceName"));
    health.serial_number = wmi_string(wmi_property(static_data, "SerialNumber"));

    auto capacity_rows = connection->query("SELECT FullChargedCapacity FROM BatteryFullChargedCapacity");
    if (!capacity_rows)
        return std::unexpected(error_from_wmi(std::move(capacity_rows).error()));
    // No capacity row is not an error: full stays 0, so the percentage comes out as 0.
    double full = 0;
    if (!capacity_rows->empty())
        full = variant_to_f64(wmi_property(capacity_rows->front(), "FullChargedCapacity")).value_or(0);

    // Not every firmware counts cycles; the reading goes on without them.
    if (auto cycle_rows = connection->query("SELECT CycleCount FROM BatteryCycleCount"); cycle_rows && !cycle_rows->empty()) {
        if (auto cycles = variant_to_f64(wmi_property(cycle_rows->front(), "CycleCount")))
            health.cycle_count = saturating_u32(*cycles);
    }

    // The guard avoids dividing by zero. Design 50000 with full 42500 gives 85.0, and the result
    // is clamped to 0 to 150, so a full reading of 90000 gives 150.
    if (design > 0)
        health.health_percent = std::clamp(full / design * 100.0, 0.0, 150.0);
    health.design_capacity_mwh = design;
    health.full_charge_capacity_mwh = full;
    return health;
}

std::string write_battery_health(const BatteryHealth& health)
{
    std::string out;
    out.reserve(256);
    out += "{\"designCapacityMwh\":";
    json::append_number(out, health.design_capacity_mwh);
    out += ",\"fullChargeCapacityMwh\":";
    json::append_number(out, health.full_charge_capacity_mwh);
    out += ",\"healthPercent\":";
    json::append_number(out, health.health_percent);
    out += ",\"cycleCount\":";
    // A missing count is written as null, which stays distinct from a count of 0.
    if (health.cycle_count)
        fmt::format_to(std::back_inserter(out), "{}", *health.cycle_count);
    else
        out += "null";
    out += ",\"manufacturer\":";
    json::append_string(out, health.manufacturer);
    out += ",\"deviceName\":";
    json::append_string(out, health.device_name);
    out += ",\"serialNumber\":";
    json::append_string(out, health.serial_number);
    out += ",\"manufactureDate\":";
    if (health.manufacture_date)
        json::append_string(out, *health.manufacture_date);
    else
        out += "null";
    out += '}';
    return out;
}

}
