#pragma once
// Text helpers over UTF-8: Unicode white space, printable characters and the
// quoted form in which log records show texts.

#include <string>
#include <string_view>

namespace platform {

// True for the characters with the Unicode White_Space property (CR, LF, TAB,
// the no-break and the other typographic spaces among them).
[[nodiscard]] bool is_white_space(char32_t);

// False for controls, format characters, separators other than the plain
// space, private-use, surrogate and unassigned code points.
[[nodiscard]] bool is_printable(char32_t);

// The text without the characters `is_space` takes at either end; bytes that are
// not UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim(std::string_view utf8, bool (*is_space)(char32_t));

// The text without Unicode white space at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);

enum class NulEscape {
    Short,   // written \0
    Unicode, // written \u{0}, as any other control character
};

// The text in double quotes; backslash and double quote escaped with a
// backslash, TAB, CR and LF as \t, \r and \n, other characters that do not
// print as \u{hex}; everything else, non-ASCII text included, as it is.
[[nodiscard]] std::string quoted(std::string_view utf8, NulEscape = NulEscape::Short);

}
