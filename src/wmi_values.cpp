#include "wmi_values.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace velmora {

namespace {

// Decodes the UTF-8 code point starting at `i`; nullopt for a broken sequence.
std::optional<char32_t> decode_at(std::string_view text, size_t i, size_t& length)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t count = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (count == 0 || i + count > text.size())
        return std::nullopt;
    char32_t code = count == 1 ? lead : lead & (0x7F >> count);
    for (size_t k = 1; k < count; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return std::nullopt;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    length = count;
    return code;
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length = 0;
        auto code = decode_at(text, begin, length);
        if (!code || !is_white_space(*code))
            break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        size_t length = 0;
        auto code = decode_at(text, start, length);
        if (!code || start + length != end || !is_white_space(*code))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

template<typename Int>
Int saturating(double value)
{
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
        return trim_white_space(*text);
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
