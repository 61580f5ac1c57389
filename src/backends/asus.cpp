/*
 * Reads and writes the ASUS charge limit by running PowerShell scripts with the charge-limit
 * device number filled in, and turns the status script's text into a percentage. A write tries the
 * requested percentage first and falls back to the firmware's mode value.
 */
#include "backends/asus.hpp"

#include "backends/asus_scripts.hpp"
#include "backends/powershell.hpp"
#include "platform/text.hpp"

namespace velmora {

namespace {

// An optional "+", then ASCII digits only, at most 4294967295.
std::optional<uint32_t> read_u32(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Overflow is checked after every digit, so value stays below 10 × UINT32_MAX + 10 and
        // cannot wrap in 64 bits.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The write value of a limit whose own value the firmware refused.
std::optional<uint32_t> mode_of(uint8_t limit)
{
    switch (limit) {
    case 60: return 2;
    case 80: return 1;
    case 100: return 0;
    default: return std::nullopt;
    }
}

}

bool AsusBackend::is_supported() const { return run_powershell(asus_scripts::PROBE).has_value(); }

Result<std::optional<uint8_t>> AsusBackend::current_limit() const
{
    // The device number goes in twice because STATUS has two slots, one for each way it calls
    // DSTS.
    auto output = run_powershell(script_with_numbers(asus_scripts::STATUS, { ASUS_CHARGE_LIMIT_DEVICE, ASUS_CHARGE_LIMIT_DEVICE }));
    if (!output)
        return std::unexpected(std::move(output.error()));
    return parse_asus_status(*output);
}

Result<void> AsusBackend::set_limit(uint8_t limit) const
{
    if (limit < 40 || limit > 100)
        return std::unexpected(AppError::invalid_limit(limit, offered_limits()));
    // The error of this first write is dropped. A refused 70 has no mode value, so it ends as
    // invalid_limit.
    if (asus_devs(limit))
        return {};
    auto mode = mode_of(limit);
    if (!mode)
        return std::unexpected(AppError::invalid_limit(limit, offered_limits()));
    return asus_devs(*mode);
}

Result<void> asus_devs(uint32_t value)
{
    auto output = run_powershell(script_with_numbers(asus_scripts::SET, { ASUS_CHARGE_LIMIT_DEVICE, value }));
    if (!output)
        return std::unexpected(std::move(output.error()));
    return {};
}

std::optional<uint8_t> parse_asus_status(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view line = end == std::string_view::npos ? text.substr(at) : text.substr(at, end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        auto number = read_u32(platform::trim_white_space(line));
        if (!number)
            continue;
        // Only the low byte counts. The values 0, 1 and 2 are mode values meaning 100, 80 and 60,
        // and 40–100 is a percentage; for example, 65616 (65536 + 80) gives 80.
        auto byte = static_cast<uint8_t>(*number & 0xFF);
        if (byte <= 2)
            return static_cast<uint8_t>(100 - 20 * byte);
        if (byte >= 40 && byte <= 100)
            return byte;
        // A number outside both ranges ends the search, and later lines are not read.
        return std::nullopt;
    }
    return std::nullopt;
}

}
