/*
 * Splits WQL text into tokens and matches them by hand against the two SELECT forms. tokenize
 * returns views into the caller's text, so parse_wql copies the property and class names into its
 * result before returning.
 */
#include "platform/linux/wmi_query.hpp"

namespace platform::wmi {

namespace {

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only word is upper-cased, so keyword must be passed in upper case; only ASCII letters are
// folded.
bool equals_keyword(std::string_view word, std::string_view keyword)
{
    if (word.size() != keyword.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != keyword[i])
            return false;
    }
    return true;
}

// Names, "*" and "," as separate tokens; none when another character turns up.
std::optional<std::vector<std::string_view>> tokenize(std::string_view text)
{
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (is_blank(c)) {
            ++i;
        } else if (c == '*' || c == ',') {
            tokens.push_back(text.substr(i, 1));
            ++i;
        } else if (is_name_char(c)) {
            size_t start = i;
            while (i < text.size() && is_name_char(text[i]))
                ++i;
            tokens.push_back(text.substr(start, i - start));
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

// Refuses a leading digit and both keywords, so SELECT FROM FROM x does not parse.
bool is_name(std::string_view token)
{
    return !token.empty() && is_name_char(token[0]) && !(token[0] >= '0' && token[0] <= '9')
        && !equals_keyword(token, "SELECT") && !equals_keyword(token, "FROM");
}

}

std::optional<WqlSelect> parse_wql(std::string_view text)
{
    auto tokens = tokenize(text);
    // Four tokens is the shortest query, SELECT * FROM X, which also makes token 1 readable
    // without a bounds check.
    if (!tokens || tokens->size() < 4 || !equals_keyword((*tokens)[0], "SELECT"))
        return std::nullopt;
    WqlSelect query;
    size_t i = 1;
    if ((*tokens)[i] == "*") {
        ++i;
    } else {
        for (;;) {
            if (i >= tokens->size() || !is_name((*tokens)[i]))
                return std::nullopt;
            query.properties.emplace_back((*tokens)[i++]);
            if (i < tokens->size() && (*tokens)[i] == ",") {
                ++i;
                continue;
            }
            break;
        }
    }
    // Exactly FROM and one name must remain. Example: in SELECT a b FROM X the list ends after a,
    // three tokens remain, so it is refused; a trailing comma before FROM fails at is_name.
    if (i + 2 != tokens->size() || !equals_keyword((*tokens)[i], "FROM") || !is_name((*tokens)[i + 1]))
        return std::nullopt;
    query.class_name = std::string((*tokens)[i + 1]);
    return query;
}

}
