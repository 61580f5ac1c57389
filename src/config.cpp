/*
 * Converts the fourteen-field settings record to and from JSON, and loads or saves it as
 * settings.json in the data folder. KEYS and visit_field share one index order. Writing loops over
 * the indexes, appending each key and its value. Reading maps each object key, or each array
 * position, to an index and lets the read_value overloads check and store the value by field type.
 * load_settings turns every failure into the defaults, and save_settings_file hands the indented
 * text to save_data_file.
 */
#include "config.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "data_folder.hpp"
#include "json.hpp"
#include "platform/file.hpp"

namespace velmora {

namespace {

// KEYS[i] must name the member that case i of visit_field selects; reordering either one makes
// that JSON key fill a different member.
constexpr std::array<std::string_view, SETTINGS_FIELD_COUNT> KEYS {
    "chargeLimit", "startWithWindows", "notifyLowBattery", "lowBatteryThreshold", "notifyFullCharge",
    "notifyHighTemp", "highTempThreshold", "theme", "language", "startMinimized", "minimizeToTray",
    "autoSwitchPowerPlan", "powerPlanOnAc", "powerPlanOnBattery"
};

// One past the last index. settings_field_index returns it for unknown keys, and the object reader
// skips such keys, so extra keys in a file are accepted and dropped.
constexpr size_t IGNORED_FIELD = SETTINGS_FIELD_COUNT;

// Calls `visit(index, field)` for one field of the record.
template<typename Settings, typename Visit>
auto visit_field(Settings& s, size_t index, Visit&& visit)
{
    // The default branch takes index 13 and anything larger; every caller here passes only 0 to
    // 13, since unknown keys are filtered out before.
    switch (index) {
    case 0: return visit(s.charge_limit);
    case 1: return visit(s.start_with_windows);
    case 2: return visit(s.notify_low_battery);
    case 3: return visit(s.low_battery_threshold);
    case 4: return visit(s.notify_full_charge);
    case 5: return visit(s.notify_high_temp);
    case 6: return visit(s.high_temp_threshold);
    case 7: return visit(s.theme);
    case 8: return visit(s.language);
    case 9: return visit(s.start_minimized);
    case 10: return visit(s.minimize_to_tray);
    case 11: return visit(s.auto_switch_power_plan);
    case 12: return visit(s.power_plan_on_ac);
    default: return visit(s.power_plan_on_battery);
    }
}

// Indexes 0, 12 and 13 are the std::optional members (charge_limit and the two power plans), the
// only fields an object may leave out.
constexpr bool is_optional_field(size_t index) { return index == 0 || index == 12 || index == 13; }

void append_value(std::string& out, bool value) { out += value ? "true" : "false"; }
// fmt prints a uint8_t as a number (20, not a control character).
void append_value(std::string& out, uint8_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
void append_value(std::string& out, const std::string& value) { json::append_string(out, value); }
template<typename T>
void append_value(std::string& out, const std::optional<T>& value)
{
    // An empty optional is written as null, which the optional read_value turns back into an empty
    // field.
    if (value)
        append_value(out, *value);
    else
        out += "null";
}

// Compact output starts {"chargeLimit":null,"startWithWindows":false,...}; the indented form puts
// each pair on its own line after two spaces and ends with "\n}", with no final line break.
std::string write_settings(const AppSettings& settings, bool indented)
{
    std::string out = indented ? "{\n" : "{";
    for (size_t i = 0; i < SETTINGS_FIELD_COUNT; ++i) {
        if (indented)
            out += "  ";
        json::append_string(out, KEYS[i]);
        out += indented ? ": " : ":";
        visit_field(settings, i, [&](const auto& field) { append_value(out, field); });
        // The last pair gets no comma, so the text stays valid JSON.
        if (i + 1 < SETTINGS_FIELD_COUNT)
            out += indented ? ",\n" : ",";
        else if (indented)
            out += "\n";
    }
    out += "}";
    return out;
}

template<typename J>
std::expected<void, std::string> read_value(const J& value, bool& field)
{
    if (!value.is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", json::describe_unexpected(value)));
    field = value.template get<bool>();
    return {};
}

template<typename J>
std::expected<void, std::string> read_value(const J& value, uint8_t& field)
{
    // Unsigned and signed integers are checked apart: 300 fails as too large, -1 as out of range,
    // and 20.5, being no integer, as the wrong type.
    if (value.is_number_unsigned()) {
        auto n = value.template get<uint64_t>();
        if (n > 255)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", n));
        field = static_cast<uint8_t>(n);
        return {};
    }
    if (value.is_number_integer()) {
        auto n = value.template get<int64_t>();
        if (n < 0 || n > 255)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", n));
        field = static_cast<uint8_t>(n);
        return {};
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u8", json::describe_unexpected(value)));
}

template<typename J>
std::expected<void, std::string> read_value(const J& value, std::string& field)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", json::describe_unexpected(value)));
    field = value.template get<std::string>();
    return {};
}

template<typename J, typename T>
std::expected<void, std::string> read_value(const J& value, std::optional<T>& field)
{
    if (value.is_null()) {
        field.reset();
        return {};
    }
    // The value is read into a temporary, so a failed read leaves the field unchanged while its
    // error is passed on.
    T inner {};
    auto result = read_value(value, inner);
    if (result)
        field = std::move(inner);
    return result;
}

template<typename J>
std::expected<void, std::string> read_field(const J& value, AppSettings& settings, size_t index)
{
    return visit_field(settings, index, [&](auto& field) { return read_value(value, field); });
}

template<typename J>
std::expected<AppSettings, std::string> read_settings_value(const J& value)
{
    AppSettings settings = default_settings();
    // Array form: the elements are taken in KEYS order, and they are read before the length is
    // checked, so a bad element among the first fourteen is reported ahead of a wrong length.
    // Fifteen valid elements fail with "invalid length 15", thirteen with the "14 elements"
    // message.
    if (value.is_array()) {
        auto const& elements = value.template get_ref<const typename J::array_t&>();
        for (size_t i = 0; i < std::min(elements.size(), SETTINGS_FIELD_COUNT); ++i) {
            if (auto result = read_field(elements[i], settings, i); !result)
                return std::unexpected(result.error());
        }
        if (elements.size() > SETTINGS_FIELD_COUNT)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", elements.size()));
        if (elements.size() < SETTINGS_FIELD_COUNT)
            return std::unexpected(fmt::format("invalid length {}, expected struct AppSettings with 14 elements", elements.size()));
        return settings;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct AppSettings", json::describe_unexpected(value)));

    // Records which fields the object supplied, for the duplicate check and the missing-field
    // check below.
    std::array<bool, SETTINGS_FIELD_COUNT> seen {};
    // Iterate the underlying member list: a document parsed by
    // parse_keeping_duplicates may hold a key more than once.
    for (auto const& [key, member] : value.items()) {
        size_t index = settings_field_index(key);
        if (index == IGNORED_FIELD)
            continue;
        // A repeated key is an error rather than last-one-wins; when this fires, only the key's
        // first value has been stored.
        if (seen[index])
            return std::unexpected(fmt::format("duplicate field `{}`", KEYS[index]));
        seen[index] = true;
        if (auto result = read_field(member, settings, index); !result)
            return std::unexpected(result.error());
    }
    for (size_t i = 0; i < SETTINGS_FIELD_COUNT; ++i) {
        if (!seen[i] && !is_optional_field(i))
            return std::unexpected(fmt::format("missing field `{}`", KEYS[i]));
        // An unseen field here is always optional and is reset to null. The requires test lets the
        // same lambda compile for the non-optional member types, which never reach the reset.
        if (!seen[i])
            visit_field(settings, i, [](auto& field) {
                if constexpr (requires { field.reset(); })
                    field.reset();
            });
    }
    return settings;
}

}

AppSettings default_settings() { return AppSettings {}; }

// Linear search over the fourteen keys; the comparison is exact and case-sensitive, so
// "ChargeLimit" is ignored.
size_t settings_field_index(std::string_view key)
{
    for (size_t i = 0; i < KEYS.size(); ++i) {
        if (KEYS[i] == key)
            return i;
    }
    return IGNORED_FIELD;
}

std::string write_settings_indented(const AppSettings& settings) { return write_settings(settings, true); }
std::string write_settings_compact(const AppSettings& settings) { return write_settings(settings, false); }

std::expected<AppSettings, std::string> read_settings(std::string_view text)
{
    // A parse failure is returned as the parser's message unchanged.
    auto value = json::parse_keeping_duplicates(text);
    if (!value)
        return std::unexpected(value.error());
    return read_settings_value(*value);
}

std::expected<AppSettings, std::string> read_settings(const nlohmann::json& value) { return read_settings_value(value); }
std::expected<AppSettings, std::string> read_settings(const nlohmann::ordered_json& value) { return read_settings_value(value); }

// No data folder, a missing file, an error while checking for it, an unreadable file, invalid
// UTF-8 and any read_settings error each give default_settings().
AppSettings load_settings(const std::filesystem::path& data_dir)
{
    if (data_dir.empty())
        return default_settings();
    auto path = data_dir / SETTINGS_FILE_NAME;
    std::error_code error;
    // The error_code overload keeps exists from throwing; an error is treated like a missing file.
    if (!std::filesystem::exists(path, error) || error)
        return default_settings();
    auto text = platform::read_file(path);
    if (!text || !platform::is_valid_utf8(*text))
        return default_settings();
    auto settings = read_settings(std::string_view(*text));
    if (!settings)
        return default_settings();
    return *settings;
}

Result<void> save_settings_file(const std::filesystem::path& data_dir, const AppSettings& settings)
{
    // An empty data_dir means start-up found no usable folder, so this fails instead of writing
    // settings.json into a relative path.
    if (data_dir.empty())
        return std::unexpected(AppError::io(std::string(NO_DATA_FOLDER)));
    return save_data_file(data_dir / SETTINGS_FILE_NAME, write_settings_indented(settings));
}

}
