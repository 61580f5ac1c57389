// The program's resolved permission grant, as generated from capabilities/main.json
// and the plug-ins' catalogues, and the checks the shell makes with it.

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "shell/permissions.hpp"

namespace {

// Checks the permission grant that generate_context() builds: how many commands it allows and for
// which plug-ins, what each entry holds, which window, origin and command pairs check_permission
// lets through, what the opener and fs global scopes admit, and the glob and plugin-key helpers
// beneath. The table is built once into a function-local static and read by every test, and
// passes() reduces a check to a bool, for the main window and a local page unless told otherwise.
shell::PermissionTable const& grant()
{
    static const shell::PermissionTable table = shell::generate_context().permissions;
    return table;
}

bool passes(std::string const& key, std::string const& window = "main", shell::Origin origin = shell::Origin::Local)
{
    // check_permission is called unqualified and found through argument-dependent lookup on
    // shell::PermissionTable; has_value() drops the refusal message, which later tests read
    // directly.
    return check_permission(grant(), key, window, origin).has_value();
}

TEST(ShellPermissionGrant, EveryListedCommandIsGrantedAndNothingDenied)
{
    // The catalogue lists, set by set: path 8, event 4, window 26, webview 4, app 7,
    // image 5, resources 1, menu 22, tray 11; then 5 window and 2 app singles,
    // store 14, notification 16, autostart 3, dialog 3, os 7, log 1, fs 7, opener 3, shell 1.
    EXPECT_EQ(grant().allowed.size(), 150u);
    // No denials and no per-command scopes: the only scopes are the global ones checked further
    // down.
    EXPECT_TRUE(grant().denied.empty());
    EXPECT_TRUE(grant().command_scopes.empty());
    // Counts allowed keys per plug-in: window is 26 from its set plus 5 singles, 31, and app is 7
    // plus 2, 9, so the map sums to the 150 above.
    std::map<std::string, std::size_t> per_plugin;
    for (auto const& [key, entries] : grant().allowed)
        ++per_plugin[std::string(*shell::plugin_of(key))];
    std::map<std::string, std::size_t> expected { { "path", 8 }, { "event", 4 }, { "window", 31 }, { "webview", 4 }, { "app", 9 },
        { "image", 5 }, { "resources", 1 }, { "menu", 22 }, { "tray", 11 }, { "store", 14 }, { "notification", 16 },
        { "autostart", 3 }, { "dialog", 3 }, { "os", 7 }, { "log", 1 }, { "fs", 7 }, { "opener", 3 }, { "shell", 1 } };
    EXPECT_EQ(per_plugin, expected);
}

TEST(ShellPermissionGrant, SixCommandsCarryTwoIdenticalEntriesTheRestOne)
{
    std::set<std::string> doubled { "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
        "plugin:notification|notify", "plugin:opener|open_url", "plugin:shell|open" };
    // Every entry, doubled or not, equals this one, so a second entry grants nothing more.
    shell::GrantEntry expected { { "main" }, {}, shell::Origin::Local, std::nullopt };
    for (auto const& [key, entries] : grant().allowed) {
        SCOPED_TRACE(key);
        // ASSERT stops the test at the first key whose count is wrong, before its entries are
        // compared.
        ASSERT_EQ(entries.size(), doubled.contains(key) ? 2u : 1u);
        for (auto const& entry : entries)
            EXPECT_EQ(entry, expected);
    }
}

TEST(ShellPermissionGrant, CommandChecks)
{
    struct Case {
        char const* key;
        char const* window;
        bool allowed;
    };
    // Window names are compared exactly and with case, so mainx and Main are refused; a command
    // the grant does not list is refused even from main.
    Case const cases[] = {
        { "plugin:event|listen", "main", true },
        { "plugin:event|listen", "settings", false },
        { "plugin:event|unlisten", "main", true },
        { "plugin:window|hide", "main", true },
        { "plugin:window|show", "main", true },
        { "plugin:window|unminimize", "main", true },
        { "plugin:window|set_focus", "main", true },
        { "plugin:window|close", "main", true },
        { "plugin:app|app_hide", "main", true },
        { "plugin:window|minimize", "main", false },
        { "plugin:window|set_title", "main", false },
        { "plugin:fs|write_file", "main", false },
        { "plugin:shell|execute", "main", false },
        { "plugin:dialog|confirm", "main", false },
        { "plugin:fs|read_text_file", "main", true },
        { "plugin:opener|open_path", "main", true },
        { "plugin:opener|reveal_item_in_dir", "main", true },
        { "plugin:app|shell_version", "main", true },
        { "plugin:window|show", "mainx", false },
        { "plugin:window|show", "Main", false },
        { "battery_info", "main", false }, // the program's own commands are not in the grant at all
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from " + c.window);
        EXPECT_EQ(passes(c.key, c.window), c.allowed);
    }
}

TEST(ShellPermissionGrant, RemotePagesGetNothing)
{
    EXPECT_FALSE(passes("plugin:event|listen", "main", shell::Origin::Remote));
    // A remote page gets its own refusal text, which names the command but not the window.
    auto refused = check_permission(grant(), "plugin:event|listen", "main", shell::Origin::Remote);
    EXPECT_EQ(refused.error().message, "plugin:event|listen not allowed from a remote page");
}

TEST(ShellPermissionGrant, RefusalNamesCommandAndWindow)
{
    auto refused = check_permission(grant(), "plugin:window|minimize", "main", shell::Origin::Local);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "plugin:window|minimize not allowed on window \"main\"");
}

TEST(ShellPermissionGrant, OpenerScopeAdmitsWebMailAndTelephoneOnly)
{
    auto const* scope = shell::global_scope(grant(), "opener");
    ASSERT_NE(scope, nullptr);
    ASSERT_EQ(scope->allow.size(), 4u);
    EXPECT_EQ(scope->allow[0], nlohmann::json({ { "url", "mailto:*" } }));
    EXPECT_EQ(scope->allow[1], nlohmann::json({ { "url", "tel:*" } }));
    EXPECT_EQ(scope->allow[2], nlohmann::json({ { "url", "http://*" } }));
    EXPECT_EQ(scope->allow[3], nlohmann::json({ { "url", "https://*" } }));
    EXPECT_TRUE(scope->deny.empty());
    struct Case {
        char const* url;
        bool admitted;
    };
    // Matching is case-sensitive and each pattern has a literal prefix: tel:+34900000000 matches
    // tel:*, while the upper-case HTTPS URL and the empty string match none of the four.
    Case const cases[] = {
        { "https://velmora.dev/ayuda", true },
        { "http://localhost:8080/", true },
        { "mailto:hola@velmora.dev", true },
        { "tel:+34900000000", true },
        { "file:///etc/passwd", false },
        { "ftp://velmora.dev/", false },
        { "javascript:alert(1)", false },
        { "HTTPS://velmora.dev/", false },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shell::scope_admits(*scope, "url", c.url), c.admitted);
    }
    // A key that no pattern names admits nothing, even with allow patterns present.
    EXPECT_FALSE(shell::scope_admits(*scope, "path", "/tmp/report.html"));
}

TEST(ShellPermissionGrant, FileSystemScopeGivesNoPath)
{
    auto const* scope = shell::global_scope(grant(), "fs");
    ASSERT_NE(scope, nullptr);
    // Empty allow and deny lists admit no path at all.
    EXPECT_TRUE(scope->allow.empty());
    EXPECT_TRUE(scope->deny.empty());
    EXPECT_FALSE(shell::scope_admits(*scope, "path", "/root/.local/share/com.velmoralabs.velmora/settings.json"));
    // Two global scopes, exactly the opener and fs ones found above.
    EXPECT_EQ(grant().global_scopes.size(), 2u);
}

TEST(ShellPermissionGrant, CapabilityCoversTheMainWindowOnly)
{
    EXPECT_TRUE(shell::window_granted(grant(), "main"));
    EXPECT_FALSE(shell::window_granted(grant(), "settings"));
    EXPECT_FALSE(shell::window_granted(grant(), ""));
}

TEST(ShellGlob, Patterns)
{
    struct Case {
        char const* pattern;
        char const* text;
        bool match;
    };
    // A star matches any run, empty included, a question mark one character, the rest literally,
    // and the whole text must be covered: main fails on main2, and a*b*c fails on aXXbYY for want
    // of the final c.
    Case const cases[] = {
        { "main", "main", true },
        { "main", "main2", false },
        { "*", "", true },
        { "http://*", "http://", true },
        { "http://*", "https://x", false },
        { "a*b*c", "aXXbYYc", true },
        { "a*b*c", "aXXbYY", false },
        { "ma?n", "main", true },
        { "*.velmora.dev", "api.velmora.dev", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match);
    }
}

TEST(ShellPluginKey, Parsing)
{
    // plugin_of returns the name between plugin: and the bar, and nullopt when the prefix or bar
    // is missing or either side of the bar is empty.
    EXPECT_EQ(shell::plugin_of("plugin:event|listen"), "event");
    EXPECT_EQ(shell::plugin_of("plugin:|listen"), std::nullopt);
    EXPECT_EQ(shell::plugin_of("plugin:event|"), std::nullopt);
    EXPECT_EQ(shell::plugin_of("plugin:event"), std::nullopt);
    EXPECT_EQ(shell::plugin_of("battery_info"), std::nullopt);
}

}
