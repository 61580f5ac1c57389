/*
 * Reads typed values out of WMI rows. wmi_property finds a property by name, and variant_to_f64
 * and wmi_string turn its possibly null result into a number or trimmed text, so a missing
 * property comes through as an empty value rather than an error; saturating_u32 and saturating_i64
 * then clamp a double reading into an integer type.
 */
#include "wmi_values.hpp"

#include "platform/text.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace velmora {

namespace {

template<typename Int>
Int saturating(double value)
{
    // NaN compares false with both limits, so without this check it would reach the cast, which is
    // undefined for NaN.
    if (std::isnan(value))
        return 0;
    // The limits as doubles: the upper one rounds up to a power of two, which
    // is itself out of range, so the comparison is >=.
    constexpr double low = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double high = static_cast<double>(std::numeric_limits<Int>::max());
    if (value <= low)
        return std::numeric_limits<Int>::min();
    if (value >= high)
        return std::numeric_limits<Int>::max();
    // Inside the range the cast truncates toward zero: for uint32_t, 12.9 gives 12, -3.7 gives 0
    // through the low check, and 5e9 gives 4294967295 through the high one.
    return static_cast<Int>(value);
}

}

const platform::wmi::Variant* wmi_property(const platform::wmi::Row& row, std::string_view name)
{
    auto found = row.find(name);
    return found == row.end() ? nullptr : &found->second;
}

std::optional<double> variant_to_f64(const platform::wmi::Variant* value)
{
    if (!value)
        return std::nullopt;
    return std::visit(
        [](auto const& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            // int64_t and uint64_t values beyond 2^53 in magnitude lose their low bits in this
            // conversion.
            if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>
                || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>
                || std::is_same_v<T, uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double>)
                return static_cast<double>(v);
            else
                return std::nullopt;
        },
        value->value);
}

std::string wmi_string(const platform::wmi::Variant* value)
{
    if (!value)
        return {};
    if (auto const* text = std::get_if<std::string>(&value->value))
        return std::string(platform::trim_white_space(*text));
    return {};
}

Result<std::unique_ptr<platform::wmi::Connection>> open_wmi_namespace_wmi()
{
    auto connection = platform::wmi::connect("root\\wmi");
    if (!connection)
        return std::unexpected(error_from_wmi(std::move(connection).error()));
    return std::move(connection).value();
}

uint32_t saturating_u32(double value) { return saturating<uint32_t>(value); }

int64_t saturating_i64(double value) { return saturating<int64_t>(value); }

}
