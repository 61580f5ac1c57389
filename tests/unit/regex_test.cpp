#include <gtest/gtest.h>

#include "platform/regex.hpp"

using platform::Regex;

namespace {

Regex compiled(std::string_view pattern)
{
    auto regex = Regex::compile(pattern);
    if (!regex)
        ADD_FAILURE() << "pattern " << pattern << ": " << regex.error().text();
    return std::move(regex).value();
}

struct FindCase {
    const char* pattern;
    const char* subject;
    std::optional<std::string> whole; // none: no match
};

}

TEST(Regex, FindsWithTheEngineFlags)
{
    const FindCase cases[] = {
        // Case folding covers letters outside ASCII.
        { "(?i)capacidad de diseño", "CAPACIDAD DE DISEÑO", "CAPACIDAD DE DISEÑO" },
        { "(?i)DISEÑO", "diseño", "diseño" },
        { "(?i)ÉTÉ", "été", "été" },
        { "diseño", "DISEÑO", std::nullopt },
        // \d and \s are Unicode classes.
        { "\\d+", "x٣٤y", "٣٤" },
        { "a\\sb", "a\u00a0b", "a\u00a0b" },
        { "a\\sb", "a\nb", "a\nb" },
        // "$" without (?m) is the very end only; with it, before each line break.
        { "abc$", "abc\n", std::nullopt },
        { "^abc$", "abc", "abc" },
        { "(?m)abc$", "abc\nd", "abc" },
        { "(?m)^d", "abc\nd", "d" },
        // "." leaves line breaks out unless (?s); negated classes take them.
        { "a.b", "a\nb", std::nullopt },
        { "(?s)a.b", "a\nb", "a\nb" },
        { "a[^x]b", "a\nb", "a\nb" },
        // Lazy repetition stops at the first chance; leftmost-first alternation.
        { "<(.+?)>", "<a><b>", "<a>" },
        { "<(.+)>", "<a><b>", "<a><b>" },
        { "ab|abc", "abc", "ab" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        auto regex = compiled(c.pattern);
        auto match = regex.find(c.subject);
        ASSERT_EQ(match.has_value(), c.whole.has_value());
        if (match) {
            EXPECT_EQ(match->group(0), c.whole);
        }
    }
}

TEST(Regex, GroupsSayWhetherTheyTookPart)
{
    auto regex = compiled("(a)(x)?(b)(y)?");
    std::string subject = "--ab--";
    auto match = regex.find(subject);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group_count(), 5u);
    EXPECT_EQ(match->group(1), "a");
    EXPECT_EQ(match->group(2), std::nullopt);
    EXPECT_EQ(match->group(3), "b");
    // A trailing group that did not take part is unset, not empty.
    EXPECT_EQ(match->group(4), std::nullopt);
    EXPECT_EQ(match->group(5), std::nullopt);
    EXPECT_EQ(match->start(), 2u);
    EXPECT_EQ(match->end(), 4u);

    auto empty = compiled("a(x*)b").find("ab");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->group(1), "");
}

TEST(Regex, FindAllGoesOnAfterEachMatch)
{
    auto regex = compiled("(\\d)(\\d)?");
    std::string subject = "1 23 456";
    auto matches = regex.find_all(subject);
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_EQ(matches[0].group(0), "1");
    EXPECT_EQ(matches[0].group(2), std::nullopt);
    EXPECT_EQ(matches[1].group(0), "23");
    EXPECT_EQ(matches[2].group(0), "45");
    EXPECT_EQ(matches[3].group(0), "6");

    auto from_middle = regex.find_all(subject, 3);
    ASSERT_EQ(from_middle.size(), 3u);
    EXPECT_EQ(from_middle[0].group(0), "3");
    EXPECT_TRUE(regex.find_all(subject, subject.size() + 1).empty());
    EXPECT_FALSE(regex.find(subject, subject.size() + 1));
}

TEST(Regex, EmptyMatchesAdvanceOneCharacterAtATime)
{
    auto regex = compiled("x*");
    std::string subject = "añx";
    auto matches = regex.find_all(subject);
    std::vector<std::string> found;
    for (auto const& m : matches)
        found.emplace_back(*m.group(0));
    // Empty before "a", empty before "ñ" (a two-byte character, never split), "x", and empty at the end.
    EXPECT_EQ(found, (std::vector<std::string> { "", "", "x", "" }));
    EXPECT_EQ(matches[2].start(), 3u);
    EXPECT_EQ(matches[3].start(), 4u);
}

TEST(Regex, InvalidUtf8InTheTextIsSearchedNotRefused)
{
    auto regex = compiled("GUID: (\\w+)");
    std::string subject = "\xff\xfe GUID: abc \xc3";
    auto match = regex.find(subject);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group(1), "abc");
}

// Searches in a valid text, ones that start inside a character and texts
// with invalid bytes, which the engine searches around; find() gives the
// first of the matches.
TEST(Regex, SearchesAcrossCharactersAndInvalidBytes)
{
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* name;
        const char* pattern;
        std::string subject;
        std::size_t from;
        Spans spans;
    };
    const Case cases[] = {
        { "a lookbehind over a two-byte character", "(?<=ñ)x", "ñxañx", 0, { { 2, 3 }, { 6, 7 } } },
        { "a search from inside a character starts after it", "x*", "añx", 2, { { 3, 4 }, { 4, 4 } } },
        { "a match that ends inside a character", "\\C", "ñb", 0, { { 0, 1 }, { 2, 3 } } },
        { "invalid bytes are never matched", "[^,]+", "a,\xff\xfe" "b,\xc3", 0, { { 0, 1 }, { 4, 5 } } },
        // Nor are they the start or end of a line.
        { "invalid bytes end no line", "(?m)^\\w+$", "ab\ncd\xff\nef", 0, { { 0, 2 }, { 7, 9 } } },
        { "valid text after an invalid byte", "\\d", "\xff" "12", 1, { { 1, 2 }, { 2, 3 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto regex = compiled(c.pattern);
        Spans found;
        for (auto const& match : regex.find_all(c.subject, c.from))
            found.emplace_back(match.start(), match.end());
        EXPECT_EQ(found, c.spans);
        auto first = regex.find(c.subject, c.from);
        ASSERT_TRUE(first);
        EXPECT_EQ(std::pair(first->start(), first->end()), c.spans.front());
    }
}

namespace {

std::vector<std::pair<platform::RegexLimit, std::string>> limits_heard;

void hear_limit(platform::RegexLimit limit, std::string_view pattern) { limits_heard.emplace_back(limit, pattern); }

}

TEST(Regex, ASearchStoppedAtTheEnginesLimitFindsNothingAndIsReported)
{
    limits_heard.clear();
    auto previous = platform::set_regex_limit_handler(hear_limit);
    // Nested repetition over a text that cannot match: backtracking without end.
    auto regex = compiled("(a+)+$");
    std::string subject = std::string(30, 'a') + "b";
    EXPECT_FALSE(regex.find(subject));
    EXPECT_TRUE(regex.find_all("ab " + subject).empty());
    // A search that ends in a plain no-match is not reported.
    EXPECT_FALSE(regex.find("b"));
    platform::set_regex_limit_handler(previous);
    ASSERT_EQ(limits_heard.size(), 2u);
    for (auto const& [limit, pattern] : limits_heard) {
        EXPECT_EQ(limit, platform::RegexLimit::Match);
        EXPECT_EQ(pattern, "(a+)+$");
    }
}

TEST(Regex, CompileFailureCarriesTheEngineText)
{
    for (const char* pattern : { "(abc", "[a-", "a{2,1}", "(?<", "\\" }) {
        SCOPED_TRACE(pattern);
        auto regex = Regex::compile(pattern);
        ASSERT_FALSE(regex);
        EXPECT_FALSE(regex.error().message.empty());
        EXPECT_NE(regex.error().text().find(" at offset "), std::string::npos);
    }
    EXPECT_EQ(Regex::compile("(abc").error().message, "missing closing parenthesis");
}

TEST(Regex, EscapedTextMatchesItselfLiterally)
{
    const std::string texts[] = { "a.b*c", "#$&()*+-.?[\\]^{|}~", "CAPACIDAD DE DISEÑO", "x{2}" };
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        auto regex = compiled("^" + Regex::escape(text) + "$");
        EXPECT_TRUE(regex.find(text));
        EXPECT_FALSE(regex.find(text + "x"));
    }
    EXPECT_EQ(Regex::escape("a-b.c"), "a\\-b\\.c");
    EXPECT_EQ(Regex::escape("DESIGN CAPACITY"), "DESIGN CAPACITY");
}
