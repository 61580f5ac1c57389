// The shell's plug-ins behind the program's real grant: what the page may ask of
// them and what their scopes refuse.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/file.hpp"
#include "shell/plugins.hpp"
#include "shell/testing.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace {

using shell::testing::Harness;

// Runs plug-in commands through a harness built like the program: seven plug-ins, the generated
// context with its real grant, and a private data folder. Tests send commands with call(), which
// fails the test only when invoke yields no answer at all, and otherwise returns the Answer, whose
// ok flag and value carry either the result or the refusal text. The cases cover refusals by
// scope, grant and argument type, operating-system facts, logging from the page, and the key-value
// store: resource ids, paths kept inside the data folder, saving past links at temporary names,
// the file format and the mode of folders it makes.
class ShellPlugins : public ::testing::Test {
protected:
    // XDG_DATA_HOME is set to the temporary folder before the harness exists, so every file the
    // store writes lands inside it.
    ShellPlugins()
    {
        ::setenv("XDG_DATA_HOME", m_data.path().c_str(), 1);
        shell::Builder builder;
        builder.plugin(shell::plugins::log({ { shell::log::Output::Stdout }, shell::log::Level::Info, {} }))
            .plugin(shell::plugins::links())
            .plugin(shell::plugins::store())
            .plugin(shell::plugins::dialog())
            .plugin(shell::plugins::fs())
            .plugin(shell::plugins::os())
            .plugin(shell::plugins::opener());
        m_app = std::make_unique<Harness>(std::move(builder), shell::generate_context());
    }

    shell::testing::Answer call(std::string const& command, nlohmann::json args)
    {
        auto answer = m_app->invoke(command, std::move(args));
        EXPECT_TRUE(answer.has_value());
        // A default Answer after the failed expectation lets the test go on and report its own
        // mismatches.
        return answer.value_or(shell::testing::Answer {});
    }

    // Declared before m_app, so with members destroyed in reverse order the harness goes before
    // the folder it writes into.
    velmora::testing::TempDir m_data;
    std::unique_ptr<Harness> m_app;
};

TEST_F(ShellPlugins, ScopesRefuseWhatTheGrantDoesNotName)
{
    struct Case {
        char const* command;
        nlohmann::json args;
        char const* refusal;
    };
    // The refusals come from different stages: the opener and shell scopes, the fs scope that
    // names no path so even / is refused, the grant that lacks fs write_file for main, and
    // argument parsing that wants url as a string.
    Case const cases[] = {
        { "plugin:opener|open_url", { { "url", "file:///etc/passwd" } }, "Not allowed to open url file:///etc/passwd" },
        { "plugin:opener|open_path", { { "path", "/etc/passwd" } }, "Not allowed to open path /etc/passwd" },
        { "plugin:opener|reveal_item_in_dir", { { "path", "/etc/passwd" } }, "Not allowed to open path /etc/passwd" },
        { "plugin:fs|read_text_file", { { "path", "/etc/hostname" } }, "forbidden path: /etc/hostname" },
        { "plugin:fs|exists", { { "path", "/" } }, "forbidden path: /" },
        { "plugin:fs|mkdir", { { "path", "/tmp/x" } }, "forbidden path: /tmp/x" },
        { "plugin:shell|open", { { "path", "file:///etc/passwd" } },
            "Scoped command argument at position 0 was found, but failed regex validation: file:///etc/passwd" },
        { "plugin:shell|open", { { "path", "https://" } },
            "Scoped command argument at position 0 was found, but failed regex validation: https://" },
        { "plugin:fs|write_file", { { "path", "/tmp/x" } }, "plugin:fs|write_file not allowed on window \"main\"" },
        { "plugin:opener|open_url", { { "url", 7 } }, "invalid args `url` for command `plugin:opener|open_url`: expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.refusal);
    }
}

TEST_F(ShellPlugins, OsInformation)
{
    EXPECT_EQ(call("plugin:os|platform", {}).value, "linux");
    EXPECT_EQ(call("plugin:os|family", {}).value, "unix");
    EXPECT_EQ(call("plugin:os|exe_extension", {}).value, "");
    EXPECT_TRUE(call("plugin:os|arch", {}).value.is_string());
    ::setenv("LC_ALL", "es_ES.UTF-8", 1);
    // The locale comes from LC_ALL: es_ES.UTF-8 becomes es-ES, with the encoding dropped and the
    // underscore turned into a hyphen.
    EXPECT_EQ(call("plugin:os|locale", {}).value, "es-ES");
}

TEST_F(ShellPlugins, LogFromThePage)
{
    testing::internal::CaptureStdout();
    // Level 4 from the page is written as WARN under the target webview:main, naming the window
    // the call came from.
    auto answer = call("plugin:log|log", { { "level", 4 }, { "message", "aviso de la página" } });
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.ok);
    EXPECT_NE(out.find("][webview:main][WARN] aviso de la página\n"), std::string::npos) << out;
}

TEST_F(ShellPlugins, KeyValueStoreKeepsItsFileInTheDataFolder)
{
    // load answers with a resource id that every later call on this store passes as rid.
    auto rid = call("plugin:store|load", { { "path", "prefs.json" } });
    ASSERT_TRUE(rid.ok) << rid.value;
    EXPECT_TRUE(call("plugin:store|set", { { "rid", rid.value }, { "key", "tema" }, { "value", "oscuro" } }).ok);
    // get answers with a pair: the value, and true for a key that is present.
    EXPECT_EQ(call("plugin:store|get", { { "rid", rid.value }, { "key", "tema" } }).value, nlohmann::json::array({ "oscuro", true }));
    EXPECT_EQ(call("plugin:store|length", { { "rid", rid.value } }).value, 1);
    EXPECT_TRUE(call("plugin:store|save", { { "rid", rid.value } }).ok);
    std::ifstream saved(m_data.path() / "com.velmoralabs.velmora" / "prefs.json");
    nlohmann::json body = nlohmann::json::parse(saved);
    EXPECT_EQ(body, nlohmann::json({ { "tema", "oscuro" } }));

    // Each path leaves the store's folder: a parent step, an absolute path, and a/../../b.json,
    // which climbs one level above after going down one.
    for (auto const* path : { "../fuera.json", "/etc/passwd", "a/../../b.json" }) {
        SCOPED_TRACE(path);
        auto refused = call("plugin:store|load", { { "path", path } });
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, std::string("invalid store path: ") + path);
    }
}

TEST_F(ShellPlugins, KeyValueStoreSavesPastALinkAtATemporaryName)
{
    // The name the store once wrote through, and the one the atomic save uses.
    struct Case {
        char const* name;
        char const* temporary;
        bool hard;
    };
    // A file already at either temporary name, as a symbolic or a hard link to a file outside,
    // must be left alone: the save replaces prefs.json without writing through the link.
    Case const cases[] = {
        { "a symbolic link at NAME.tmp", "prefs.json.tmp", false },
        { "a hard link at NAME.tmp", "prefs.json.tmp", true },
        { "a symbolic link at .NAME.tmp", ".prefs.json.tmp", false },
        { "a hard link at .NAME.tmp", ".prefs.json.tmp", true },
    };
    auto const folder = m_data.path() / "com.velmoralabs.velmora";
    auto const outside = m_data.path() / "outside.txt";
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt each round, so the previous round's link and file are gone.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::ofstream(outside) << "not the store's";
        if (c.hard)
            std::filesystem::create_hard_link(outside, folder / c.temporary);
        else
            std::filesystem::create_symlink(outside, folder / c.temporary);

        auto rid = call("plugin:store|load", { { "path", "prefs.json" } });
        ASSERT_TRUE(rid.ok) << rid.value;
        // A new value each round, so prefs.json can only match if this round's save wrote it.
        auto value = "ronda " + std::to_string(++round);
        EXPECT_TRUE(call("plugin:store|set", { { "rid", rid.value }, { "key", "tema" }, { "value", value } }).ok);
        auto saved = call("plugin:store|save", { { "rid", rid.value } });
        EXPECT_TRUE(saved.ok) << saved.value;

        EXPECT_EQ(*platform::read_file(outside), "not the store's");
        // dump(2) gives a two-space indent and no final newline, the form the store writes.
        EXPECT_EQ(*platform::read_file(folder / "prefs.json"), nlohmann::json({ { "tema", value } }).dump(2));
    }
}

TEST_F(ShellPlugins, KeyValueStoreReadsAndWritesItsFileAsBefore)
{
    // Two-blank indent, no final line break: what earlier versions left behind.
    auto const folder = m_data.path() / "com.velmoralabs.velmora" / "sub";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "old.json") << "{\n  \"a\": 1\n}";
    auto rid = call("plugin:store|load", { { "path", "sub/old.json" } });
    ASSERT_TRUE(rid.ok) << rid.value;
    EXPECT_EQ(call("plugin:store|get", { { "rid", rid.value }, { "key", "a" } }).value, nlohmann::json::array({ 1, true }));
    EXPECT_TRUE(call("plugin:store|set", { { "rid", rid.value }, { "key", "b" }, { "value", "dos" } }).ok);
    ASSERT_TRUE(call("plugin:store|save", { { "rid", rid.value } }).ok);
    // After b is added, the file keeps a first and b after it, in the same two-space form with no
    // final newline.
    EXPECT_EQ(*platform::read_file(folder / "old.json"), "{\n  \"a\": 1,\n  \"b\": \"dos\"\n}");

    // A store in a folder that is missing: made 0700, as every folder the program makes.
    velmora::testing::DesktopUmask desktop_umask;
    auto fresh = call("plugin:store|load", { { "path", "nueva/prefs.json" } });
    ASSERT_TRUE(fresh.ok) << fresh.value;
    ASSERT_TRUE(call("plugin:store|save", { { "rid", fresh.value } }).ok);
    auto made = std::filesystem::status(m_data.path() / "com.velmoralabs.velmora" / "nueva").permissions();
    // owner_all is 0700, read, write and search for the owner only, checked while DesktopUmask is
    // in scope.
    EXPECT_EQ(made, std::filesystem::perms::owner_all);
}

}
