/*
 * Builds a BatteryInfo from the Win32_Battery row in root\cimv2, the AC flag from the system power
 * status, and power, time to full and temperature from root\wmi. Then writes that info as one
 * compact JSON object. Only a failure on root\cimv2, or having no battery, is an error. The
 * root\wmi readings fall back to zero or none.
 */
#include "battery.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "json.hpp"
#include "platform/power_status.hpp"
#include "wmi_values.hpp"

namespace velmora {

namespace {

// Run times at or above this are the system's way of saying "no estimate"
// (71582788 among them).
constexpr int64_t MAX_RUN_TIME_MINUTES = 59'999;

// Status codes without a meaning of their own (10 is "undefined").
constexpr uint32_t STATUS_UNDEFINED = 10;

// The 99.5 cut rounds the charge: 99.6 gives Full, 99 gives Idle.
ChargeState level_state(double percent) { return percent >= 99.5 ? ChargeState::Full : ChargeState::Idle; }

// Status codes 1, 4 and 5 mean discharging, 6 to 9 and 11 mean charging, 3 means full, and 2
// depends on the level. Code 10 and any unlisted code rely on the AC flag: on mains the level
// decides, otherwise the battery is discharging.
ChargeState state_from_status(uint32_t status, double percent, bool on_ac)
{
    switch (status) {
    case 1:
    case 4:
    case 5:
        return ChargeState::Discharging;
    case 2:
        return level_state(percent);
    case 3:
        return ChargeState::Full;
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
        return ChargeState::Charging;
    default:
        return on_ac ? level_state(percent) : ChargeState::Discharging;
    }
}

// Codes 1 to 8 map to NAMES[code−1], so 6 gives "Iones de litio". A missing code gives
// "Desconocida", and 0 or anything above 8 gives "--".
std::string chemistry_name(std::optional<uint32_t> code)
{
    static constexpr std::array<std::string_view, 8> NAMES {
        "Otros", "Desconocida", "Plomo-ácido", "Níquel-cadmio", "Níquel-hidruro", "Iones de litio", "Zinc-aire",
        "Polímero de litio"
    };
    if (!code)
        return "Desconocida";
    if (*code >= 1 && *code <= NAMES.size())
        return std::string(NAMES[*code - 1]);
    return "--";
}

bool read_on_ac()
{
    // A failed call means "not on mains"; its error has nothing to add.
    auto status = platform::power::get_system_power_status();
    return status && status->ac_line_status == 1;
}

// Power in watts, positive while charging and negative while discharging; time to full stays empty
// unless it can be worked out.
struct PowerReading {
    double power_watts { 0 };
    std::optional<int64_t> time_to_full_minutes;
};

// Power and time to full from root\wmi; any failure leaves the zero reading.
PowerReading read_power()
{
    PowerReading reading;
    auto connection = open_wmi_namespace_wmi();
    if (!connection)
        return reading;
    auto status_rows = (*connection)->query("SELECT * FROM BatteryStatus");
    if (!status_rows || status_rows->empty())
        return reading;
    auto const& row = status_rows->front();
    double discharge_rate = variant_to_f64(wmi_property(row, "DischargeRate")).value_or(0);
    double charge_rate = variant_to_f64(wmi_property(row, "ChargeRate")).value_or(0);
    auto rate = variant_to_f64(wmi_property(row, "Rate"));
    double remaining = variant_to_f64(wmi_property(row, "RemainingCapacity")).value_or(0);

    // Rate comes first and is used with its own sign. Otherwise ChargeRate gives a positive value,
    // and DischargeRate gives a negative one. All are milliwatts divided by 1000.
    if (rate)
        reading.power_watts = *rate / 1000.0;
    else if (charge_rate > 0)
        reading.power_watts = charge_rate / 1000.0;
    else if (discharge_rate > 0)
        reading.power_watts = discharge_rate / -1000.0;

    double full = 0;
    if (auto capacity_rows = (*connection)->query("SELECT FullChargedCapacity FROM BatteryFullChargedCapacity");
        capacity_rows && !capacity_rows->empty())
        full = variant_to_f64(wmi_property(capacity_rows->front(), "FullChargedCapacity")).value_or(0);

    // Capacities are in mWh, so the quotient is in hours.
    if (reading.power_watts > 5.0 && full > remaining)
        reading.time_to_full_minutes = saturating_i64(((full - remaining) / (1000.0 * reading.power_watts)) * 60.0);
    return reading;
}

std::optional<double> read_temperature()
{
    auto connection = open_wmi_namespace_wmi();
    if (!connection)
        return std::nullopt;
    auto rows = (*connection)->query("SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature");
    if (!rows || rows->empty())
        return std::nullopt;
    auto tenths_of_kelvin = variant_to_f64(wmi_property(rows->front(), "CurrentTemperature"));
    if (!tenths_of_kelvin)
        return std::nullopt;
    // The sensor reports tenths of a kelvin: 3000 gives 300.0 − 273.15 = 26.85 °C.
    double celsius = *tenths_of_kelvin / 10.0 - 273.15;
    // Outside this range the sensor is broken or not a real temperature.
    if (celsius > -20.0 && celsius < 120.0)
        return celsius;
    return std::nullopt;
}

// Writes the number or JSON null for the time fields.
void append_optional_integer(std::string& out, const std::optional<int64_t>& value)
{
    if (value)
        fmt::format_to(std::back_inserter(out), "{}", *value);
    else
        out += "null";
}

}

// Only the first Win32_Battery row is used. Having no rows is an Other error, and failing to
// connect or query passes on the WMI error.
Result<BatteryInfo> read_battery_info()
{
    auto cimv2 = platform::wmi::connect("root\\cimv2");
    if (!cimv2)
        return std::unexpected(error_from_wmi(std::move(cimv2).error()));
    auto batteries = (*cimv2)->query("SELECT * FROM Win32_Battery");
    if (!batteries)
        return std::unexpected(error_from_wmi(std::move(batteries).error()));
    if (batteries->empty())
        return std::unexpected(AppError::other("No se detectó batería"));
    auto const& row = batteries->front();

    BatteryInfo info;
    info.percent = variant_to_f64(wmi_property(row, "EstimatedChargeRemaining")).value_or(0);
    auto status = variant_to_f64(wmi_property(row, "BatteryStatus"));
    // A missing status becomes 10, which sends state_from_status to its AC-based default.
    uint32_t status_code = status ? saturating_u32(*status) : STATUS_UNDEFINED;
    auto chemistry = variant_to_f64(wmi_property(row, "Chemistry"));
    std::optional<uint32_t> chemistry_code;
    if (chemistry)
        chemistry_code = saturating_u32(*chemistry);
    auto design_voltage = variant_to_f64(wmi_property(row, "DesignVoltage"));
    std::optional<int64_t> run_time;
    if (auto minutes = variant_to_f64(wmi_property(row, "EstimatedRunTime")))
        run_time = saturating_i64(*minutes);

    info.on_ac = read_on_ac();
    // Only estimates from 1 to 59999 minutes are kept; 0 and the no-estimate values stay empty.
    if (run_time && *run_time >= 1 && *run_time <= MAX_RUN_TIME_MINUTES)
        info.time_remaining_minutes = run_time;

    auto power = read_power();
    info.power_watts = power.power_watts;
    info.time_to_full_minutes = power.time_to_full_minutes;
    info.temperature_c = read_temperature();

    info.state = state_from_status(status_code, info.percent, info.on_ac);
    // DesignVoltage is in millivolts, so 11400 gives 11.4 V; a missing value gives 0.
    info.voltage = design_voltage ? *design_voltage / 1000.0 : 0.0;
    info.chemistry = chemistry_name(chemistry_code);
    return info;
}

// Fields are written in a fixed order with camelCase keys. The two times and the temperature
// become null when they are missing.
std::string write_battery_info(const BatteryInfo& info)
{
    std::string out;
    out.reserve(256);
    out += "{\"percent\":";
    json::append_number(out, info.percent);
    out += ',';
    write_state_entry(out, info.state);
    out += ",\"timeRemainingMinutes\":";
    append_optional_integer(out, info.time_remaining_minutes);
    out += ",\"timeToFullMinutes\":";
    append_optional_integer(out, info.time_to_full_minutes);
    out += ",\"powerWatts\":";
    json::append_number(out, info.power_watts);
    out += ",\"voltage\":";
    json::append_number(out, info.voltage);
    out += ",\"chemistry\":";
    json::append_string(out, info.chemistry);
    out += info.on_ac ? ",\"onAc\":true" : ",\"onAc\":false";
    out += ",\"temperatureC\":";
    if (info.temperature_c)
        json::append_number(out, *info.temperature_c);
    else
        out += "null";
    out += '}';
    return out;
}

}
