// Start at login as an XDG autostart entry.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "shell/autostart.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using velmora::testing::TempDir;

// The argument list every entry here is written with; parse_exec must return it after the program.
std::vector<std::string> const MINIMIZED { "--minimized" };

// Reads an Exec value back as a session does: string escapes, field codes,
// then the shell-like quoting.
std::vector<std::string> parse_exec(std::string const& entry)
{
    // Loading the key file decodes its string escapes, the loop below collapses %% to %, and
    // g_shell_parse_argv undoes the quoting. A file or Exec value that fails to parse gives an
    // empty list, which no expected argv matches.
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string expanded;
        for (char const* c = exec; c && *c; ++c) {
            // Only the %% pair is undone; any other % passes through as it is.
            if (c[0] == '%' && c[1] == '%')
                ++c;
            expanded += *c;
        }
        g_free(exec);
        int argc = 0;
        char** parsed = nullptr;
        if (g_shell_parse_argv(expanded.c_str(), &argc, &parsed, nullptr)) {
            argv.assign(parsed, parsed + argc);
            g_strfreev(parsed);
        }
    }
    g_key_file_unref(file);
    return argv;
}

std::string read_text(std::filesystem::path const& path)
{
    auto bytes = platform::read_file(path);
    // A missing or unreadable file reads as empty text, so checks against it fail rather than
    // throw.
    return bytes ? *bytes : std::string();
}

// Results as readable text, so a failure shows what came instead.
std::string shown(std::expected<bool, std::string> const& result)
{
    // An error shows as its message after "error: ", so a test that expects true or false prints
    // what went wrong instead.
    return result ? (*result ? "true" : "false") : "error: " + result.error();
}
std::string shown(std::expected<json, std::string> const& result)
{
    return result ? result->dump() : "error: " + result.error();
}
std::string shown(std::expected<std::filesystem::path, std::string> const& result)
{
    return result ? result->string() : "error: " + result.error();
}

struct ExecCase {
    char const* program;
    char const* value;
};

TEST(DesktopExecValue, QuotesAndEscapesAsTheDesktopEntryRulesSay)
{
    // Worked through for a"b: the entry holds two backslashes before the quote. The key-file layer
    // turns them into one, and the quoting layer then turns backslash-quote into a plain quote.
    // Backslash, $ and backtick get the same double escape. A plain path stays unquoted. Space,
    // apostrophe and ( ) ; | & are only quoted. % is doubled without quoting. A newline becomes
    // the key-file escape \n inside quotes.
    ExecCase const cases[] = {
        { "/usr/bin/velmora", "/usr/bin/velmora --minimized" },
        { "/opt/Mi App/velmora", "\"/opt/Mi App/velmora\" --minimized" },
        { "/opt/it's/velmora", "\"/opt/it's/velmora\" --minimized" },
        { "/opt/a\"b/velmora", "\"/opt/a\\\\\"b/velmora\" --minimized" },
        { "/opt/a\\b/velmora", "\"/opt/a\\\\\\\\b/velmora\" --minimized" },
        { "/opt/$HOME/velmora", "\"/opt/\\\\$HOME/velmora\" --minimized" },
        { "/opt/`x`/velmora", "\"/opt/\\\\`x\\\\`/velmora\" --minimized" },
        { "/opt/100%/velmora", "/opt/100%%/velmora --minimized" },
        { "/opt/a\nb/velmora", "\"/opt/a\\nb/velmora\" --minimized" },
        { "/opt/(x);y|z&/velmora", "\"/opt/(x);y|z&/velmora\" --minimized" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(shell::desktop_exec_value(c.program, MINIMIZED), c.value);
    }
    std::vector<std::string> const empty_argument { "" };
    // An empty argument is written as a pair of quotes, so it stays one argument rather than
    // vanishing.
    EXPECT_EQ(shell::desktop_exec_value("/usr/bin/velmora", empty_argument), "/usr/bin/velmora \"\"");
}

TEST(Autostart, EntryRunsTheExecutableWithTheOneArgumentMinimized)
{
    // Each path holds something a careless writer would break: quotes and shell signs, a tab,
    // non-ASCII letters, a newline, and glob and redirection signs.
    char const* programs[] = { "/usr/bin/velmora", "/opt/Mi App/velmora", "/opt/a\"b\\c$d`e'f%g/velmora",
        "/opt/tab\there/velmora", "/opt/línea\nnueva/velmora", "/opt/~#*?<>/velmora" };
    for (char const* program : programs) {
        SCOPED_TRACE(program);
        TempDir config;
        shell::Autostart autostart({ .identifier = "com.velmora.app", .name = "Velmora", .args = MINIMIZED,
            .executable = program, .config_home = config.path() });
        ASSERT_TRUE(autostart.enable());
        std::string const entry = read_text(config.path() / "autostart" / "com.velmora.app.desktop");
        // The round trip through the session's own parsing must give back exactly the program and
        // the one argument.
        EXPECT_THAT(parse_exec(entry), ::testing::ElementsAre(program, "--minimized"));
    }
}

TEST(Autostart, EnableWritesDisableRemovesAndIsEnabledSees)
{
    TempDir config;
    // config_home points at a folder that does not exist yet, so enable must create the missing
    // folders.
    shell::Autostart autostart({ .identifier = "com.velmora.app", .name = "Velmora", .args = MINIMIZED,
        .executable = "/usr/bin/velmora", .config_home = config.path() / "nested" });
    auto const path = config.path() / "nested" / "autostart" / "com.velmora.app.desktop";

    EXPECT_EQ(shown(autostart.is_enabled()), "false");
    ASSERT_TRUE(autostart.enable());
    std::string const entry = read_text(path);
    EXPECT_THAT(entry, HasSubstr("[Desktop Entry]\n"));
    EXPECT_THAT(entry, HasSubstr("\nType=Application\n"));
    EXPECT_THAT(entry, HasSubstr("\nName=Velmora\n"));
    EXPECT_THAT(entry, HasSubstr("\nExec=/usr/bin/velmora --minimized\n"));
    EXPECT_EQ(shown(autostart.is_enabled()), "true");

    ASSERT_TRUE(autostart.enable()); // again: the same entry, no error
    // A second enable leaves the file byte for byte the same.
    EXPECT_EQ(read_text(path), entry);

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(shown(autostart.is_enabled()), "false");
    EXPECT_TRUE(autostart.disable()); // nothing left to remove is no failure
}

TEST(Autostart, IsEnabledFollowsWhatTheSessionWouldStart)
{
    struct Case {
        char const* name;
        char const* content;
        bool enabled;
    };
    // is_enabled reads whatever file sits at the entry path. An entry made elsewhere with another
    // Exec counts as enabled. Hidden=true or X-GNOME-Autostart-enabled=false counts as disabled. A
    // file that is no key file is disabled rather than an error.
    Case const cases[] = {
        { "an entry of someone else's making", "[Desktop Entry]\nType=Application\nExec=/other\n", true },
        { "hidden", "[Desktop Entry]\nType=Application\nExec=/usr/bin/velmora\nHidden=true\n", false },
        { "switched off in GNOME", "[Desktop Entry]\nExec=/usr/bin/velmora\nX-GNOME-Autostart-enabled=false\n", false },
        { "not an entry", "this is no key file\n", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir config;
        std::filesystem::create_directories(config.path() / "autostart");
        std::ofstream(config.path() / "autostart" / "velmora.desktop") << c.content;
        // The identifier alone names the file, velmora.desktop. Name and executable stay empty,
        // since only the file read matters here.
        shell::Autostart autostart({ .identifier = "velmora", .name = {}, .args = MINIMIZED, .executable = {}, .config_home = config.path() });
        EXPECT_EQ(shown(autostart.is_enabled()), c.enabled ? "true" : "false");
    }
}

TEST(Autostart, FindsTheConfigFolderAsTheBaseDirectoryRulesSay)
{
    TempDir folders;
    auto const home = folders.path() / "home";
    auto const xdg = folders.path() / "xdg";
    struct Case {
        char const* name;
        std::optional<std::string> xdg_config_home;
        std::filesystem::path expected;
    };
    // A relative XDG_CONFIG_HOME is ignored like an unset one, and the entry goes under
    // $HOME/.config.
    Case const cases[] = {
        { "XDG_CONFIG_HOME set", xdg.string(), xdg / "autostart" / "velmora.desktop" },
        { "XDG_CONFIG_HOME relative", "relative/config", home / ".config" / "autostart" / "velmora.desktop" },
        { "XDG_CONFIG_HOME unset", std::nullopt, home / ".config" / "autostart" / "velmora.desktop" },
    };
    // HOME and XDG_CONFIG_HOME are saved here and put back after the loop, since the cases change
    // the process environment.
    std::string const saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    char const* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> const saved_config = saved_xdg ? std::optional<std::string>(saved_xdg) : std::nullopt;
    ::setenv("HOME", home.c_str(), 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xdg_config_home)
            ::setenv("XDG_CONFIG_HOME", c.xdg_config_home->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        // An empty config_home makes the path come from the environment; enable then writes the
        // file at the path reported.
        shell::Autostart autostart({ .identifier = "velmora", .name = "Velmora", .args = MINIMIZED, .executable = "/usr/bin/velmora", .config_home = {} });
        EXPECT_EQ(shown(autostart.entry_path()), c.expected.string());
        ASSERT_TRUE(autostart.enable());
        EXPECT_TRUE(std::filesystem::exists(c.expected));
    }
    ::setenv("HOME", saved_home.c_str(), 1);
    if (saved_config)
        ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, AnIdentifierThatIsNoPlainFileNameWritesNothing)
{
    // An empty name, the dot names and anything with a slash would either give no file name or
    // reach outside the autostart folder.
    for (char const* identifier : { "", ".", "..", "../velmora", "a/b" }) {
        SCOPED_TRACE(identifier);
        TempDir config;
        shell::Autostart autostart({ .identifier = identifier, .name = "Velmora", .args = MINIMIZED, .executable = "/usr/bin/velmora", .config_home = config.path() / "c" });
        // Both calls give an error, not false, and not even the config_home folder c is made: the
        // TempDir stays empty.
        EXPECT_FALSE(autostart.enable());
        EXPECT_FALSE(autostart.is_enabled());
        EXPECT_FALSE(std::filesystem::exists(config.path() / "c"));
        EXPECT_TRUE(std::filesystem::is_empty(config.path()));
    }
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError)
{
    TempDir config;
    // A plain file where the autostart folder should be keeps the folder from being made.
    std::ofstream(config.path() / "autostart") << "a file in the way";
    shell::Autostart autostart({ .identifier = "velmora", .name = "Velmora", .args = MINIMIZED, .executable = "/usr/bin/velmora", .config_home = config.path() });
    auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    // The message names the folder, so the failing path can be told.
    EXPECT_THAT(enabled.error(), HasSubstr("autostart"));
}

TEST(Autostart, WithoutAnExecutableGivenTheRunningOneIsStarted)
{
    TempDir config;
    // An empty executable makes the entry run the current process's binary, here the test program,
    // as /proc/self/exe links to it.
    shell::Autostart autostart({ .identifier = "velmora", .name = "Velmora", .args = MINIMIZED, .executable = {}, .config_home = config.path() });
    ASSERT_TRUE(autostart.enable());
    auto const argv = parse_exec(read_text(config.path() / "autostart" / "velmora.desktop"));
    EXPECT_THAT(argv, ::testing::ElementsAre(std::filesystem::read_symlink("/proc/self/exe").string(), "--minimized"));
}

TEST(AutostartCommands, EnableDisableAndIsEnabledFromThePage)
{
    TempDir config;
    shell::Autostart autostart({ .identifier = "velmora", .name = "Velmora", .args = MINIMIZED, .executable = "/usr/bin/velmora", .config_home = config.path() });
    auto command = [&](char const* name) { return shell::handle_autostart_command(autostart, name, json::object()); };

    // is_enabled answers with a JSON boolean; enable and disable answer with null on success.
    EXPECT_EQ(shown(command("is_enabled")), "false");
    EXPECT_EQ(shown(command("enable")), "null");
    EXPECT_EQ(shown(command("is_enabled")), "true");
    EXPECT_EQ(shown(command("disable")), "null");
    EXPECT_EQ(shown(command("is_enabled")), "false");

    // Command names are matched exactly: Enable with a capital is unknown, and the error quotes
    // the name given.
    auto unknown = command("Enable");
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error(), HasSubstr("\"Enable\""));
}

TEST(AutostartCommands, AFailedEnableIsRejected)
{
    TempDir config;
    std::ofstream(config.path() / "autostart") << "a file in the way";
    shell::Autostart autostart({ .identifier = "velmora", .name = "Velmora", .args = MINIMIZED, .executable = "/usr/bin/velmora", .config_home = config.path() });
    // A failed enable comes back as the command's error rather than as a null result.
    EXPECT_FALSE(shell::handle_autostart_command(autostart, "enable", json::object()));
}

}
