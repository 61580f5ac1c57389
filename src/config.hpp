#pragma once
// The user's settings record and settings.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace velmora {

struct AppSettings {
    std::optional<uint8_t> charge_limit;
    bool start_with_windows { false };
    bool notify_low_battery { true };
    uint8_t low_battery_threshold { 20 };
    bool notify_full_charge { true };
    bool notify_high_temp { false };
    uint8_t high_temp_threshold { 45 };
    std::string theme { "dark" };
    std::string language { "es" };
    bool start_minimized { false };
    bool minimize_to_tray { true };
    bool auto_switch_power_plan { false };
    std::optional<std::string> power_plan_on_ac;
    std::optional<std::string> power_plan_on_battery;

    bool operator==(const AppSettings&) const = default;
};

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr size_t SETTINGS_FIELD_COUNT = 14;

AppSettings default_settings();

// The field's index 0 to 13 by exact key; 14 ("ignore") for any other key.
size_t settings_field_index(std::string_view key);

// settings.json as it is written: one field a line, two-blank indent, no final line break.
std::string write_settings_indented(const AppSettings&);
// The compact form answered to the interface.
std::string write_settings_compact(const AppSettings&);

// The strict reader, on a file's text or on an already parsed value. The error
// is the JSON reader's message.
std::expected<AppSettings, std::string> read_settings(std::string_view text);
std::expected<AppSettings, std::string> read_settings(const nlohmann::json& value);
std::expected<AppSettings, std::string> read_settings(const nlohmann::ordered_json& value);

// Never fails: a missing, unreadable or malformed file gives the defaults, and
// so does no data folder (an empty path).
AppSettings load_settings(const std::filesystem::path& data_dir);
// Writes settings.json whole (through a temporary file and a rename), making
// the data folder 0700 when it is missing. With no data folder it fails with Io.
Result<void> save_settings_file(const std::filesystem::path& data_dir, const AppSettings&);

}
