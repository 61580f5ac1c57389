/*
 * Table tests for two text helpers. trim_white_space strips Unicode white space from both ends of
 * UTF-8 text. quoted wraps text in double quotes and escapes anything that does not print, with
 * its NulEscape argument choosing between two spellings of the NUL byte.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"

using platform::NulEscape;

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly)
{
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    // Only characters with the Unicode White_Space property are removed: ASCII ones and others
    // such as U+00A0, U+3000, U+2009, U+205F, U+0085, U+2028, U+2029 and U+202F. U+200B and U+180E
    // are kept, and letters at the ends are never touched.
    const Case cases[] = {
        { "ascii", " \t\r\n LENOVO \r\n", "LENOVO" },
        { "inner kept", "  a  b  ", "a  b" },
        { "no-break and ideographic", "\u00a0\u3000x\u2009\u205f", "x" },
        { "next line and separators", "\u0085\u2028x\u2029\u202f", "x" },
        { "zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b" },
        { "nor, since Unicode 6.3, the Mongolian vowel separator", "\u180ex\u180e", "\u180ex\u180e" },
        { "all white", " \u00a0 ", "" },
        { "empty", "", "" },
        { "non-ASCII letters at the ends", "\u00e9x\u00f1", "\u00e9x\u00f1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::trim_white_space(c.text), c.trimmed);
    }
}

TEST(Quoted, EscapesQuotesBackslashesAndCharactersThatDoNotPrint)
{
    struct Case {
        const char* name;
        std::string text;
        NulEscape nul;
        std::string quoted;
    };
    const Case cases[] = {
        { "empty", "", NulEscape::Short, "\"\"" },
        { "plain", "LENOVO", NulEscape::Short, "\"LENOVO\"" },
        { "quote and backslash", "a\"b\\c", NulEscape::Short, "\"a\\\"b\\\\c\"" },
        { "tab cr lf", "\t\r\n", NulEscape::Short, "\"\\t\\r\\n\"" },
        { "nul short", std::string("a\0b", 3), NulEscape::Short, "\"a\\0b\"" },
        { "nul unicode", std::string("a\0b", 3), NulEscape::Unicode, "\"a\\u{0}b\"" },
        { "other controls", "\x01\x1b\x7f", NulEscape::Short, "\"\\u{1}\\u{1b}\\u{7f}\"" },
        { "c1 control", "\u0085", NulEscape::Short, "\"\\u{85}\"" },
        { "non-ASCII stays", "Compañía ÁSUS 日本", NulEscape::Short, "\"Compañía ÁSUS 日本\"" },
        { "no-break space", "a\u00a0b", NulEscape::Short, "\"a\\u{a0}b\"" },
        { "zero-width and bom", "\u200b\ufeff", NulEscape::Short, "\"\\u{200b}\\u{feff}\"" },
        { "line separator", "\u2028", NulEscape::Short, "\"\\u{2028}\"" },
        { "private use", "\ue000", NulEscape::Short, "\"\\u{e000}\"" },
        { "unassigned", "\U000E0080", NulEscape::Short, "\"\\u{e0080}\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::quoted(c.text, c.nul), c.quoted);
    }
}
