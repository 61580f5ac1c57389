#pragma once
// The resolved permission grant that every "plugin:" command passes through.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/error.hpp"

namespace shell {

enum class Origin { Local, Remote };

struct GrantEntry {
    std::vector<std::string> windows;  // glob patterns on window labels
    std::vector<std::string> webviews; // glob patterns on web-view labels
    Origin context = Origin::Local;
    std::optional<std::size_t> scope;  // index into PermissionTable::command_scopes
    bool operator==(GrantEntry const&) const = default;
};

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<GrantEntry>> allowed; // command key -> entries
    std::map<std::string, std::vector<GrantEntry>> denied;
    std::vector<Scope> command_scopes;
    std::map<std::string, Scope> global_scopes; // plug-in name -> scope for the whole plug-in
    std::vector<std::string> capability_windows; // window patterns of every capability
};

// "plugin:NAME|COMMAND" -> NAME, or nothing when the key has another form.
std::optional<std::string_view> plugin_of(std::string_view key);

// Passes when the key is allowed for this window and origin and not denied;
// otherwise the shell's refusal text.
std::expected<void, Error> check_permission(PermissionTable const&, std::string_view key, std::string_view window, Origin);

// True when a window with this label is covered by some capability.
bool window_granted(PermissionTable const&, std::string_view window);

// Glob match as used by window patterns and URL scopes ('*' any run, '?' one character).
bool glob_match(std::string_view pattern, std::string_view text);

// The plug-in's whole-plug-in scope, when it has one.
Scope const* global_scope(PermissionTable const&, std::string_view plugin);

// True when the value named by `field` (e.g. "url") matches an allow entry and no deny entry.
bool scope_admits(Scope const&, std::string_view field, std::string_view value);

}
