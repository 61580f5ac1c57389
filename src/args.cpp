/*
 * Reads one key of a command's JSON arguments into a u8, u32, string or settings record. Each
 * reader first looks the key up and gives the missing-key text when it is absent. It then checks
 * the JSON type itself, so a float, a string of digits or a bool never passes as a number.
 */
#include "args.hpp"

#include <fmt/format.h>

#include "json.hpp"
#include "shell/app.hpp"

namespace velmora::args {

namespace {

// The wording for an absent key, which unlike the other failures does not go through
// shell::invalid_args_text.
std::string missing_key_text(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

template<typename T>
std::expected<T, std::string> unsigned_value(std::string_view command, const nlohmann::ordered_json& args, std::string_view key,
    uint64_t max, std::string_view type_name)
{
    auto it = args.find(key);
    if (it == args.end())
        return std::unexpected(missing_key_text(command, key));
    auto const& value = *it;
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // The sign is tested first because get<uint64_t>() on a negative integer would wrap it to
        // a huge value, and short-circuiting keeps that read out of the range test.
        bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0;
        if (negative || value.get<uint64_t>() > max) {
            // For a u8, -1 reports integer `-1` and 300 reports integer `300`, each with "expected
            // u8".
            auto shown = negative ? fmt::format("{}", value.get<int64_t>()) : fmt::format("{}", value.get<uint64_t>());
            return std::unexpected(shell::invalid_args_text(command, key, fmt::format("invalid value: integer `{}`, expected {}", shown, type_name)));
        }
        return static_cast<T>(value.get<uint64_t>());
    }
    // Floats land here: is_number_integer is false for 5.0, so it is a type error, not a range
    // error.
    return std::unexpected(shell::invalid_args_text(command, key,
        fmt::format("invalid type: {}, expected {}", json::describe_unexpected(value), type_name)));
}

}

std::expected<uint8_t, std::string> u8(std::string_view command, const nlohmann::ordered_json& args, std::string_view key)
{
    return unsigned_value<uint8_t>(command, args, key, UINT8_MAX, "u8");
}

std::expected<uint32_t, std::string> u32(std::string_view command, const nlohmann::ordered_json& args, std::string_view key)
{
    return unsigned_value<uint32_t>(command, args, key, UINT32_MAX, "u32");
}

std::expected<std::string, std::string> text(std::string_view command, const nlohmann::ordered_json& args, std::string_view key)
{
    auto it = args.find(key);
    if (it == args.end())
        return std::unexpected(missing_key_text(command, key));
    if (!it->is_string())
        return std::unexpected(shell::invalid_args_text(command, key,
            fmt::format("invalid type: {}, expected a string", json::describe_unexpected(*it))));
    return it->get<std::string>();
}

std::expected<AppSettings, std::string> settings(std::string_view command, const nlohmann::ordered_json& args, std::string_view key)
{
    auto it = args.find(key);
    if (it == args.end())
        return std::unexpected(missing_key_text(command, key));
    // read_settings applies the record's own rules, and its message is only wrapped with the
    // command and key.
    auto record = read_settings(*it);
    if (!record)
        return std::unexpected(shell::invalid_args_text(command, key, record.error()));
    return *record;
}

}
