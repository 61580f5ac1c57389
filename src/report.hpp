#pragma once
// The Windows battery report: powercfg writes it as an HTML page, and the
// design capacity, full-charge capacity and cycle count are read back from it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/regex.hpp"

namespace velmora {

struct UsageEntry {
    std::string date;
    uint32_t active { 0 };
    uint32_t suspended { 0 };

    bool operator==(const UsageEntry&) const = default;
};

struct BatteryReport {
    std::string generated_at; // RFC 3339, UTC, e.g. "2026-12-15T19:30:05.250+00:00"
    std::string html_path;
    std::optional<uint32_t> cycle_count;
    double design_capacity_mwh { 0 };
    double full_charge_capacity_mwh { 0 };
    std::vector<UsageEntry> recent_usage; // never filled

    bool operator==(const BatteryReport&) const = default;
};

// The three figures of a report page; a missing label or figure gives 0 or none.
struct ReportFigures {
    std::optional<uint32_t> cycle_count;
    double design_capacity_mwh { 0 };
    double full_charge_capacity_mwh { 0 };

    bool operator==(const ReportFigures&) const = default;
};

using ReportClock = std::function<std::chrono::system_clock::time_point()>;

// Has powercfg write the report into `folder` (created when missing), reads it
// back and picks out its figures. Blocks while powercfg runs; the file stays.
// The clock is read once for the file name and once more for `generated_at`.
[[nodiscard]] Result<BatteryReport> generate_battery_report(const std::filesystem::path& folder);
[[nodiscard]] Result<BatteryReport> generate_battery_report(const std::filesystem::path& folder, const ReportClock& clock);

// The figures of a report page, the English label of each tried first and
// the Spanish one only when the English one finds no cell.
[[nodiscard]] ReportFigures extract_report_figures(std::string_view html);

// The text of the table cell that follows the cell holding `label`, trimmed;
// none when there is no such pair of cells. The label is matched without
// regard to letter case, and may be wrapped in inline markup inside its cell
// (<td><span class="label">DESIGN CAPACITY</span></td>), as Windows writes it.
[[nodiscard]] std::optional<std::string> extract_report_cell(std::string_view html, std::string_view label);

// The capacity pattern that parse_mwh expects: a run of digits, points and
// commas before "mWh".
[[nodiscard]] platform::Regex compile_capacity_pattern();

// The figure before "mWh" with every point and comma dropped ("42,530 mWh" and
// "42.530 mWh" both give 42530); none when there is no such figure or it holds
// anything but ASCII digits.
[[nodiscard]] std::optional<double> parse_mwh(std::string_view cell, const platform::Regex& capacity_pattern);

// The ASCII digits of the text, in order.
[[nodiscard]] std::string digits_only(std::string_view text);

// "battery-report-20261215-193005.html" for that UTC time.
[[nodiscard]] std::string report_file_name(std::chrono::system_clock::time_point);

// RFC 3339 in UTC with the offset "+00:00": no fraction at a whole second,
// else 3, 6 or 9 digits, the fewest that hold it exactly.
[[nodiscard]] std::string format_rfc3339(std::chrono::system_clock::time_point);

// The compact JSON object, keys in declaration order.
[[nodiscard]] std::string write_battery_report(const BatteryReport&);

}
