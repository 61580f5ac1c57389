/*
 * Decides whether a window may run a plugin command, and whether a scope admits a value. Grants
 * are entries keyed by command, each naming an origin and window glob patterns. check_permission
 * consults the denied table before the allowed one, so a matching denial always wins. glob_match
 * does every pattern test here: on window names, capability windows and scope fields.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

namespace shell {

// "plugin:fs|read" yields "fs". A key without the prefix, without a bar, or with nothing before or
// after the bar yields nullopt.
std::optional<std::string_view> plugin_of(std::string_view key)
{
    constexpr std::string_view prefix = "plugin:";
    if (!key.starts_with(prefix))
        return std::nullopt;
    auto rest = key.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
        return std::nullopt;
    return rest.substr(0, bar);
}

// '?' matches any one character and '*' any run, the empty run included; the whole text must be
// consumed. "a*c" matches "abbc" once the star has absorbed "bb".
bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative match with one backtrack point for the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // No literal match: the last star absorbs one more character, and matching resumes
            // just after it; earlier stars are never revisited.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Once the text is used up, only trailing stars may remain, each matching the empty run.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

// The origin must be equal. An entry with no window patterns matches no window.
bool entry_matches(GrantEntry const& entry, std::string_view window, Origin origin)
{
    if (entry.context != origin)
        return false;
    for (auto const& pattern : entry.windows)
        if (glob_match(pattern, window))
            return true;
    return false;
}

bool any_matches(std::map<std::string, std::vector<GrantEntry>> const& table, std::string_view key, std::string_view window, Origin origin)
{
    auto it = table.find(std::string(key));
    if (it == table.end())
        return false;
    for (auto const& entry : it->second)
        if (entry_matches(entry, window, origin))
            return true;
    return false;
}

}

// When the command is granted only to Local pages, a remote caller gets a message naming the
// origin rather than the window.
std::expected<void, Error> check_permission(PermissionTable const& table, std::string_view key, std::string_view window, Origin origin)
{
    if (any_matches(table.denied, key, window, origin))
        return std::unexpected(Error { fmt::format("{} denied on window \"{}\"", key, window) });
    if (any_matches(table.allowed, key, window, origin))
        return {};
    if (origin == Origin::Remote && any_matches(table.allowed, key, window, Origin::Local))
        return std::unexpected(Error { fmt::format("{} not allowed from a remote page", key) });
    return std::unexpected(Error { fmt::format("{} not allowed on window \"{}\"", key, window) });
}

bool window_granted(PermissionTable const& table, std::string_view window)
{
    for (auto const& pattern : table.capability_windows)
        if (glob_match(pattern, window))
            return true;
    return false;
}

// Null when the plugin has no global scope; otherwise the pointer refers into the table itself.
Scope const* global_scope(PermissionTable const& table, std::string_view plugin)
{
    auto it = table.global_scopes.find(std::string(plugin));
    return it == table.global_scopes.end() ? nullptr : &it->second;
}

// Deny entries are tried first. An entry counts only if it is an object whose field is a string
// glob matching the value, and an empty allow list admits nothing.
bool scope_admits(Scope const& scope, std::string_view field, std::string_view value)
{
    auto matches = [&](nlohmann::json const& entry) {
        if (!entry.is_object())
            return false;
        auto it = entry.find(std::string(field));
        return it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), value);
    };
    for (auto const& entry : scope.deny)
        if (matches(entry))
            return false;
    for (auto const& entry : scope.allow)
        if (matches(entry))
            return true;
    return false;
}

}
