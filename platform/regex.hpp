#pragma once
// Regular expressions in the common Perl-style syntax, with inline flags such
// as (?m), (?i), (?s), lazy repetition and leftmost-first matching. \d, \s,
// \w and case folding are Unicode-aware; without (?m), "$" matches only at the
// very end of the text, not before a final line break. Patterns and texts are
// UTF-8.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace platform {

struct RegexError {
    std::string message;    // the engine's own wording
    std::size_t offset { 0 }; // position in the pattern where compiling stopped

    // "missing closing parenthesis at offset 4"
    std::string text() const;
};

// One match. It points into the searched text, which must outlive it.
class RegexMatch {
public:
    // Group 0 is the whole match; none when the group took no part in it.
    std::optional<std::string_view> group(std::size_t index) const;
    // Number of groups, group 0 included.
    std::size_t group_count() const { return m_groups.size(); }
    std::size_t start() const { return m_groups.front().first; }
    std::size_t end() const { return m_groups.front().second; }

private:
    friend class Regex;
    RegexMatch(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> groups)
        : m_subject(subject)
        , m_groups(std::move(groups))
    {
    }

    std::string_view m_subject;
    std::vector<std::pair<std::size_t, std::size_t>> m_groups; // byte offsets; npos when unset
};

// The engine's limits on one search: backtracking steps, nesting depth, memory.
enum class RegexLimit { Match, Depth, Heap };

// Told of every search that stops at one of the engine's limits, which the
// search then answers as no match. Process-wide, none at first; returns the
// handler it replaces.
using RegexLimitHandler = void (*)(RegexLimit, std::string_view pattern);
RegexLimitHandler set_regex_limit_handler(RegexLimitHandler);

class Regex {
public:
    [[nodiscard]] static std::expected<Regex, RegexError> compile(std::string_view pattern);

    // The leftmost match that starts at or after `from`. Invalid UTF-8 in the
    // text is never part of a match, and a search that runs into the engine's
    // limits finds nothing (and is reported to the limit handler).
    [[nodiscard]] std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;
    // Every match from `from` on, each search going on after the end of the
    // previous match; an empty match never repeats at the same place. The
    // text's UTF-8 is checked once, not again at every search.
    [[nodiscard]] std::vector<RegexMatch> find_all(std::string_view subject, std::size_t from = 0) const;

    // The text with a backslash before each character that has a meaning in a
    // pattern: # $ & ( ) * + - . ? [ \ ] ^ { | } ~
    [[nodiscard]] static std::string escape(std::string_view text);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

private:
    struct CodeDeleter {
        void operator()(pcre2_real_code_8*) const;
    };
    struct InvalidTextForm;
    Regex(pcre2_real_code_8* code, std::string pattern);

    // Unknown: the engine checks the text, and a text it finds invalid is
    // searched again around the invalid UTF-8. Valid: the caller has checked
    // the whole text and the search starts at a character, so the engine
    // checks nothing. Invalid: searched around the invalid UTF-8 at once.
    enum class Text { Unknown, Valid, Invalid };
    std::optional<RegexMatch> match_at(std::string_view subject, std::size_t from, unsigned options, Text text) const;
    pcre2_real_code_8* invalid_text_code() const;

    std::unique_ptr<pcre2_real_code_8, CodeDeleter> m_code;
    std::unique_ptr<InvalidTextForm> m_invalid_text;
    std::string m_pattern; // for the limit handler and the second form
};

}
