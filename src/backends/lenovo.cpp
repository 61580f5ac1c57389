/*
 * Handles Lenovo machines by running fixed PowerShell scripts. A read tries three readers in turn
 * and parses the first usable output, and a write tries four methods until one succeeds. A read
 * never returns the failure of a single script, and a write reports such failures only in the log.
 */
#include "backends/lenovo.hpp"

#include <array>
#include <cstdint>

#include "backends/lenovo_scripts.hpp"
#include "backends/powershell.hpp"
#include "platform/text.hpp"
#include "shell/log.hpp"

namespace velmora {

namespace {

constexpr std::string_view LOG_TARGET = "velmora_lib::vendor::lenovo";

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The last run of ASCII digits on the line whose value fits in 32 bits.
std::optional<uint32_t> line_candidate(std::string_view line)
{
    // A digit run that overflows is still consumed but keeps the earlier candidate, so "5 90
    // 99999999999" gives 90.
    std::optional<uint32_t> candidate;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] < '0' || line[at] > '9') {
            ++at;
            continue;
        }
        uint64_t value = 0;
        bool fits = true;
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
            if (fits) {
                value = value * 10 + static_cast<uint64_t>(line[at] - '0');
                fits = value <= UINT32_MAX;
            }
        }
        if (fits)
            candidate = static_cast<uint32_t>(value);
    }
    return candidate;
}

struct WriteMethod {
    std::string_view label;
    std::string script;
};

}

bool LenovoBackend::is_supported() const { return run_powershell(lenovo_scripts::PROBE).has_value(); }

Result<std::optional<uint8_t>> LenovoBackend::current_limit() const
{
    // A failed script and an output with no limit both move on to the next reader. When all three
    // fail, the result is an empty limit, not an error.
    for (auto script : { lenovo_scripts::READ_BIOS_SETTING, lenovo_scripts::READ_OTHER_METHOD, lenovo_scripts::READ_GAMEZONE }) {
        auto output = run_powershell(script);
        if (!output)
            continue;
        if (auto limit = parse_lenovo_limit(*output))
            return limit;
    }
    return std::optional<uint8_t> {};
}

Result<void> LenovoBackend::set_limit(uint8_t limit) const
{
    if (limit < 40 || limit > 100)
        return std::unexpected(AppError::invalid_limit(limit, offered_limits()));
    // The two direct methods get the percentage itself, while OtherMethod and UtilityData only get
    // on (1, below 100) or off (0, at 100). A request for 70 therefore writes 70 or mode 1.
    uint32_t mode = limit < 100 ? 1 : 0;
    const std::array<WriteMethod, 4> methods { {
        { "Vantage BCT", script_with_numbers(lenovo_scripts::SET_VANTAGE_BCT, { limit }) },
        { "GameZone", script_with_numbers(lenovo_scripts::SET_GAMEZONE, { limit }) },
        { "OtherMethod", script_with_numbers(lenovo_scripts::SET_OTHER_METHOD, { mode }) },
        { "UtilityData", script_with_numbers(lenovo_scripts::SET_UTILITY_DATA, { mode, mode, mode }) },
    } };
    std::string failures;
    for (auto const& method : methods) {
        auto output = run_powershell(method.script);
        if (output)
            return {};
        if (!failures.empty())
            failures += ", ";
        // Each failure is kept as a quoted "label: error" text, and the texts are joined by commas
        // for the warning.
        failures += platform::quoted(fmt::format("{}: {}", method.label, error_display(output.error())), platform::NulEscape::Unicode);
    }
    shell::log::warn(LOG_TARGET, "Lenovo set_charge_limit({}) — todos los métodos fallaron: [{}]", limit, failures);
    return std::unexpected(AppError::vendor_unsupported());
}

std::optional<uint8_t> parse_lenovo_limit(std::string_view text)
{
    if (!text.empty()) {
        auto lower = ascii_lower(text);
        // A "disabled" anywhere in the text, case ignored, reads as 100. If "bct," also appears,
        // the lines are parsed instead.
        if (lower.find("disabled") != std::string::npos && lower.find("bct,") == std::string::npos)
            return 100;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view line = end == std::string_view::npos ? text.substr(at) : text.substr(at, end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        // A CR before a line feed is dropped, so Windows line ends do not reach the parser.
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos)
            line.remove_suffix(1);
        auto candidate = line_candidate(line);
        // A line's last fitting number counts only within 40–100. A line holding 30, or no number
        // at all, is skipped and the next line is tried.
        if (candidate && *candidate >= 40 && *candidate <= 100)
            return static_cast<uint8_t>(*candidate);
    }
    return std::nullopt;
}

}
