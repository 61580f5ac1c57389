/*
 * Walks UTF-8 text one character at a time, decoding ASCII itself and longer sequences through
 * GLib, and builds on that a trim and a quoting routine. decode_at and previous_start let trim
 * step forward from the front and backward from the end, stopping at the first spot that is not a
 * whole valid character. quoted falls back to per-byte hex escapes for such spots, so its output
 * can be read back without losing anything.
 */
#include "platform/text.hpp"

#include <optional>

#include <fmt/format.h>
#include <glib.h>

namespace platform {

namespace {

// One character and the number of bytes it took, so callers can step past it.
struct Decoded {
    char32_t code;
    size_t length;
};

// The character that starts at `at`; none when the bytes there are not UTF-8.
std::optional<Decoded> decode_at(std::string_view text, size_t at)
{
    auto const* start = text.data() + at;
    // ASCII directly: GLib refuses a NUL byte as a character.
    if (static_cast<unsigned char>(*start) < 0x80)
        return Decoded { static_cast<char32_t>(static_cast<unsigned char>(*start)), 1 };
    gunichar c = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - at));
    // GLib gives -1 for an invalid sequence and -2 for one cut short by the end of the text; both
    // count as not UTF-8.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2))
        return std::nullopt;
    auto length = static_cast<size_t>(g_utf8_next_char(start) - start);
    return Decoded { static_cast<char32_t>(c), length };
}

// The start of the character that ends just before `end`.
size_t previous_start(std::string_view text, size_t end)
{
    size_t at = end - 1;
    // Backs over at most three continuation bytes; the caller must still check that the character
    // found really ends at end.
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && end - at < 4)
        --at;
    return at;
}

}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_printable(char32_t c)
{
    // Space is let through first because its category, SPACE_SEPARATOR, is refused below.
    if (c == ' ')
        return true;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
        return false;
    default:
        return true;
    }
}

std::string_view trim(std::string_view text, bool (*is_space)(char32_t))
{
    size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (!d || !is_space(d->code))
            break;
        begin += d->length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t at = previous_start(text, end);
        auto d = decode_at(text, at);
        // Stops at bytes that do not decode, or whose character would run past end, so an invalid
        // tail is kept whole.
        if (!d || at + d->length != end || !is_space(d->code))
            break;
        end = at;
    }
    return text.substr(begin, end - begin);
}

std::string_view trim_white_space(std::string_view text) { return trim(text, is_white_space); }

std::string quoted(std::string_view text, NulEscape nul)
{
    std::string out = "\"";
    size_t at = 0;
    while (at < text.size()) {
        auto d = decode_at(text, at);
        if (!d) {
            // Not UTF-8: shown byte by byte so nothing is lost.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        char32_t c = d->code;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c == 0 && nul == NulEscape::Short)
                out += "\\0";
            else if (!is_printable(c))
                out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
            else
                out.append(text.substr(at, d->length));
        }
        at += d->length;
    }
    out += '"';
    return out;
}

}
