// Resolves a capability's permission identifiers against the plug-ins' catalogues
// into the table the shell consults: command key -> one grant entry per granted
// identifier that contains it, plus the scopes that hold for a whole plug-in.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emit.hpp"
#include "generators.hpp"

namespace gen {

namespace {

using nlohmann::json;

struct Leaf {
    std::string plugin;
    std::vector<std::string> allow, deny;
    json scope; // null when the permission has no scope
};

class Catalogues {
public:
    explicit Catalogues(std::string const& dir)
    {
        for (auto const& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().extension() == ".json") {
                auto catalogue = json::parse(read_all(entry.path().string()));
                m_catalogues[catalogue.at("identifier").get<std::string>()] = catalogue;
            }
    }

    // Every leaf permission that an identifier stands for, each once.
    std::vector<std::pair<std::string, Leaf>> resolve(std::string const& identifier) const
    {
        std::vector<std::pair<std::string, Leaf>> leaves;
        std::set<std::string> seen;
        expand(identifier, leaves, seen, 0);
        return leaves;
    }

private:
    std::pair<std::string, std::string> split(std::string const& identifier) const
    {
        std::string best;
        for (auto const& [prefix, _] : m_catalogues)
            if (identifier.size() > prefix.size() + 1 && identifier.starts_with(prefix) && identifier[prefix.size()] == ':'
                && prefix.size() > best.size())
                best = prefix;
        if (best.empty())
            throw std::runtime_error("no catalogue publishes " + identifier);
        return { best, identifier.substr(best.size() + 1) };
    }

    void expand(std::string const& identifier, std::vector<std::pair<std::string, Leaf>>& out, std::set<std::string>& seen, int depth) const
    {
        if (depth > 16)
            throw std::runtime_error("permission sets nest too deep at " + identifier);
        if (!seen.insert(identifier).second)
            return;
        auto [prefix, name] = split(identifier);
        auto const& catalogue = m_catalogues.at(prefix);
        auto members = [&](json const& list) {
            for (auto const& member : list) {
                auto m = member.get<std::string>();
                bool qualified = m.find(':') != std::string::npos;
                expand(qualified ? m : prefix + ":" + m, out, seen, depth + 1);
            }
        };
        if (name == "default") {
            members(catalogue.value("default", json::array()));
            return;
        }
        if (auto sets = catalogue.value("sets", json::object()); sets.contains(name)) {
            members(sets[name]);
            return;
        }
        std::string plugin = catalogue.value("plugin", "");
        if (auto perms = catalogue.value("permissions", json::object()); perms.contains(name)) {
            auto const& p = perms[name];
            Leaf leaf { plugin, {}, {}, p.value("scope", json()) };
            auto commands = p.value("commands", json::object());
            leaf.allow = commands.value("allow", std::vector<std::string> {});
            leaf.deny = commands.value("deny", std::vector<std::string> {});
            out.emplace_back(identifier, leaf);
            return;
        }
        for (auto const& command : catalogue.value("commands", std::vector<std::string> {})) {
            auto dashed = command;
            std::replace(dashed.begin(), dashed.end(), '_', '-');
            if (name == "allow-" + dashed) {
                out.emplace_back(identifier, Leaf { plugin, { command }, {}, json() });
                return;
            }
            if (name == "deny-" + dashed) {
                out.emplace_back(identifier, Leaf { plugin, {}, { command }, json() });
                return;
            }
        }
        throw std::runtime_error("unknown permission " + identifier);
    }

    std::map<std::string, json> m_catalogues;
};

std::string entries_source(std::vector<int> const& identifiers)
{
    std::string out = "{";
    for (std::size_t i = 0; i < identifiers.size(); ++i)
        out += i ? ", entry" : "entry";
    return out + "}";
}

}

int resolve_permissions(std::string const& capability_path, std::string const& catalogue_dir, std::string const& output, std::string const& json_output)
{
    Catalogues catalogues(catalogue_dir);
    auto capability = json::parse(read_all(capability_path));
    auto windows = capability.at("windows").get<std::vector<std::string>>();
    if (!capability.value("local", true))
        throw std::runtime_error("only local content is supported");

    // key -> the granted identifiers that contain it, in the capability's order.
    std::map<std::string, std::vector<int>> allowed, denied;
    std::map<std::string, json> scopes;
    auto granted = capability.at("permissions").get<std::vector<std::string>>();
    for (int index = 0; index < static_cast<int>(granted.size()); ++index) {
        std::set<std::string> allow_keys, deny_keys;
        for (auto const& [name, leaf] : catalogues.resolve(granted[index])) {
            for (auto const& c : leaf.allow)
                allow_keys.insert(fmt::format("plugin:{}|{}", leaf.plugin, c));
            for (auto const& c : leaf.deny)
                deny_keys.insert(fmt::format("plugin:{}|{}", leaf.plugin, c));
            if (!leaf.scope.is_null()) {
                auto& scope = scopes[leaf.plugin];
                if (scope.is_null())
                    scope = { { "allow", json::array() }, { "deny", json::array() } };
                for (auto const& v : leaf.scope.value("allow", json::array()))
                    if (std::find(scope["allow"].begin(), scope["allow"].end(), v) == scope["allow"].end())
                        scope["allow"].push_back(v);
                for (auto const& v : leaf.scope.value("deny", json::array()))
                    if (std::find(scope["deny"].begin(), scope["deny"].end(), v) == scope["deny"].end())
                        scope["deny"].push_back(v);
            }
        }
        for (auto const& k : allow_keys)
            allowed[k].push_back(index);
        for (auto const& k : deny_keys)
            denied[k].push_back(index);
    }

    std::string windows_src;
    for (auto const& w : windows)
        windows_src += (windows_src.empty() ? "" : ", ") + literal(w);

    std::string src = "// Generated from the capability and the plug-ins' permission catalogues; do not edit.\n"
                      "#include \"shell/permissions.hpp\"\n\nnamespace shell::generated {\n\n"
                      "PermissionTable permissions()\n{\n    PermissionTable table;\n";
    src += fmt::format("    const GrantEntry entry {{ {{ {} }}, {{}}, Origin::Local, std::nullopt }};\n", windows_src);
    for (auto const& [key, ids] : allowed)
        src += fmt::format("    table.allowed.emplace({}, std::vector<GrantEntry> {});\n", literal(key), entries_source(ids));
    for (auto const& [key, ids] : denied)
        src += fmt::format("    table.denied.emplace({}, std::vector<GrantEntry> {});\n", literal(key), entries_source(ids));
    for (auto const& [plugin, scope] : scopes) {
        src += fmt::format("    {{\n        Scope scope;\n");
        for (auto const& v : scope["allow"])
            src += fmt::format("        scope.allow.push_back(nlohmann::json::parse({}));\n", literal(v.dump()));
        for (auto const& v : scope["deny"])
            src += fmt::format("        scope.deny.push_back(nlohmann::json::parse({}));\n", literal(v.dump()));
        src += fmt::format("        table.global_scopes.emplace({}, std::move(scope));\n    }}\n", literal(plugin));
    }
    src += fmt::format("    table.capability_windows = {{ {} }};\n    return table;\n}}\n\n}}\n", windows_src);

    // The same table as JSON, for reading and review.
    json dump { { "allowed", json::object() }, { "denied", json::object() }, { "scopes", scopes } };
    for (auto const& [key, ids] : allowed) {
        for (auto id : ids)
            dump["allowed"][key].push_back({ { "identifier", granted[id] }, { "windows", windows }, { "context", "local" } });
    }
    for (auto const& [key, ids] : denied)
        for (auto id : ids)
            dump["denied"][key].push_back({ { "identifier", granted[id] }, { "windows", windows }, { "context", "local" } });
    bool ok = write_if_changed(output, src) && write_if_changed(json_output, dump.dump(2) + "\n");
    return ok ? 0 : 1;
}

}
