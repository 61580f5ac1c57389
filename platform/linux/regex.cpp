#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/file.hpp"

namespace platform {

namespace {

// UTF-8 patterns with Unicode classes and case folding; "$" only at the very
// end.
constexpr uint32_t COMPILE_OPTIONS = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::atomic<RegexLimitHandler> limit_handler { nullptr };

std::optional<RegexLimit> limit_of(int rc)
{
    switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT: return RegexLimit::Match;
    case PCRE2_ERROR_DEPTHLIMIT: return RegexLimit::Depth;
    case PCRE2_ERROR_HEAPLIMIT: return RegexLimit::Heap;
    default: return std::nullopt;
    }
}

// The engine's check found the searched part of the text not valid UTF-8, or
// the search starting inside a character.
bool is_utf_error(int rc)
{
    return (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) || rc == PCRE2_ERROR_BADUTFOFFSET;
}

bool starts_character(std::string_view text, std::size_t at)
{
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::size_t next_character(std::string_view text, std::size_t at)
{
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

}

RegexLimitHandler set_regex_limit_handler(RegexLimitHandler handler)
{
    return limit_handler.exchange(handler);
}

std::string RegexError::text() const
{
    return fmt::format("{} at offset {}", message, offset);
}

std::optional<std::string_view> RegexMatch::group(std::size_t index) const
{
    if (index >= m_groups.size())
        return std::nullopt;
    auto [start, end] = m_groups[index];
    if (start == std::string_view::npos || end < start)
        return std::nullopt;
    return m_subject.substr(start, end - start);
}

void Regex::CodeDeleter::operator()(pcre2_real_code_8* code) const
{
    pcre2_code_free(code);
}

// The pattern compiled once more with PCRE2_MATCH_INVALID_UTF, so that a text
// holding invalid UTF-8 is searched rather than refused. With that option the
// engine checks the whole rest of the text at every search, whatever it is
// told, so valid texts keep to the plain form; this one is made at the first
// text that needs it.
struct Regex::InvalidTextForm {
    std::once_flag made;
    pcre2_code* code { nullptr };

    ~InvalidTextForm() { pcre2_code_free(code); }
};

Regex::Regex(pcre2_real_code_8* code, std::string pattern)
    : m_code(code)
    , m_invalid_text(std::make_unique<InvalidTextForm>())
    , m_pattern(std::move(pattern))
{
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern)
{
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), COMPILE_OPTIONS,
        &error_code, &error_offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
        std::string message = length > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length))
                                         : fmt::format("error {}", error_code);
        return std::unexpected(RegexError { std::move(message), error_offset });
    }
    return Regex(code, std::string(pattern));
}

pcre2_real_code_8* Regex::invalid_text_code() const
{
    if (!m_invalid_text)
        return nullptr;
    std::call_once(m_invalid_text->made, [this] {
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        // The plain form compiled, so this one does too, short of memory.
        m_invalid_text->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_pattern.data()), m_pattern.size(),
            COMPILE_OPTIONS | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
    });
    return m_invalid_text->code;
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t from, unsigned options, Text text) const
{
    if (from > subject.size())
        return std::nullopt;
    pcre2_code* code = text == Text::Invalid ? invalid_text_code() : m_code.get();
    if (!code)
        return std::nullopt;
    if (text == Text::Valid)
        options |= PCRE2_NO_UTF_CHECK;
    // Both forms have the same groups.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data)
        return std::nullopt;
    auto search = [&] {
        return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options, data.get(), nullptr);
    };
    int rc = search();
    if (text == Text::Unknown && is_utf_error(rc)) {
        code = invalid_text_code();
        if (!code)
            return std::nullopt;
        rc = search();
    }
    if (rc <= 0) {
        auto limit = limit_of(rc);
        auto handler = limit_handler.load();
        if (limit && handler)
            handler(*limit, m_pattern);
        return std::nullopt;
    }

    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
    uint32_t pairs = pcre2_get_ovector_count(data.get());
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    groups.reserve(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        // Groups past the highest one that was set are left unset by the engine.
        bool set = i < static_cast<uint32_t>(rc) && vector[2 * i] != PCRE2_UNSET;
        if (set)
            groups.emplace_back(vector[2 * i], vector[2 * i + 1]);
        else
            groups.emplace_back(std::string_view::npos, std::string_view::npos);
    }
    return RegexMatch(subject, std::move(groups));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t from) const
{
    return match_at(subject, from, 0, Text::Unknown);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject, std::size_t from) const
{
    // The engine's check of the text covers all of it from the search's start
    // on, so checking it at every search took time quadratic in the text. It is
    // checked once here. A text that fails the check, and a search that starts
    // inside a character (after a match that ended inside one, as \C can), get
    // the engine's handling of invalid UTF-8.
    bool valid = is_valid_utf8(subject);
    std::vector<RegexMatch> matches;
    std::size_t position = from;
    unsigned options = 0;
    while (position <= subject.size()) {
        auto text = valid && starts_character(subject, position) ? Text::Valid : Text::Invalid;
        auto match = match_at(subject, position, options, text);
        if (!match) {
            if (options == 0 || position >= subject.size())
                break;
            // After an empty match nothing non-empty starts here: move on one character.
            position = next_character(subject, position);
            options = 0;
            continue;
        }
        std::size_t start = match->start();
        std::size_t end = match->end();
        matches.push_back(std::move(*match));
        position = end;
        options = start == end ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    return matches;
}

std::string Regex::escape(std::string_view text)
{
    constexpr std::string_view SPECIAL = "#$&()*+-.?[\\]^{|}~";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (SPECIAL.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

}
