// Where the program keeps its files: the folders it makes are the user's alone,
// and a temporary "velmora" folder that is not is neither read nor written.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include "history.hpp"
#include "platform/file.hpp"
#include "state.hpp"
#include "support/program.hpp"
#include "support/umask.hpp"

using velmora::testing::ProgramHome;

namespace {

namespace fs = std::filesystem;

nlohmann::json settings_json(const velmora::AppSettings& settings) { return nlohmann::json::parse(velmora::write_settings_compact(settings)); }

unsigned mode_of(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777u;
}

// Every name under the folder, links not followed, with a file's content.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> seen;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto name = fs::relative(entry.path(), folder).string();
        seen[name] = entry.is_regular_file() ? platform::read_file(entry.path()).value_or("?") : "(folder)";
    }
    return seen;
}

// Settings and a history point that no start would make by itself.
const double PLANTED_PERCENT = 12.5;

velmora::AppSettings planted_settings()
{
    auto settings = velmora::default_settings();
    settings.theme = "plantado";
    settings.charge_limit = 60;
    return settings;
}

void plant_files(const fs::path& folder)
{
    std::ofstream(folder / "settings.json") << velmora::write_settings_indented(planted_settings());
    velmora::HistoryPoint point { .timestamp = velmora::now_millis() - 3'600'000, .percent = PLANTED_PERCENT,
        .state = velmora::ChargeState::Discharging, .power_watts = -5 };
    std::ofstream(folder / "history.json") << velmora::write_history_points({ &point, 1 });
}

bool has_planted_point(const velmora::HistoryStore& store)
{
    for (auto const& point : store.points_since(std::numeric_limits<int64_t>::min()))
        if (point.percent == PLANTED_PERCENT)
            return true;
    return false;
}

// A file where the application-data folder should be, so the fallback is tried.
void block_app_data_folder(const ProgramHome& home)
{
    fs::create_directories(home.data_dir().parent_path());
    std::ofstream(home.data_dir()) << "a file named like the folder";
}

}

TEST(ProgramDataFolder, EveryFolderTheProgramMakesIsTheUsersAlone)
{
    velmora::testing::DesktopUmask desktop_umask;
    {
        ProgramHome home;
        auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
        EXPECT_EQ(mode_of(home.data_dir()), 0700u);
        EXPECT_EQ(mode_of(home.data_dir().parent_path()), 0700u) << "a missing parent is made 0700 too";

        auto settings = velmora::default_settings();
        settings.start_with_windows = true;
        auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
        ASSERT_TRUE(saved && saved->ok) << (saved ? saved->value.dump() : "no answer");
        ASSERT_TRUE(fs::exists(home.autostart_entry()));
        EXPECT_EQ(mode_of(home.autostart_entry().parent_path()), 0700u);
        EXPECT_EQ(mode_of(home.autostart_entry().parent_path().parent_path()), 0700u);
    }
    {
        // A parent that exists keeps its mode; only what the program makes is 0700.
        ProgramHome home;
        fs::create_directories(home.data_dir().parent_path());
        fs::permissions(home.data_dir().parent_path(), fs::perms(0755));
        auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
        EXPECT_EQ(mode_of(home.data_dir()), 0700u);
        EXPECT_EQ(mode_of(home.data_dir().parent_path()), 0755u);
    }
    {
        // The temporary folder's "velmora", when the program makes it.
        ProgramHome home;
        block_app_data_folder(home);
        auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
        EXPECT_EQ(app->handle().state<velmora::AppState>()->data_dir, home.tmp() / "velmora");
        EXPECT_EQ(mode_of(home.tmp() / "velmora"), 0700u);
    }
}

TEST(ProgramDataFolder, ATemporaryFolderThatIsNotTheUsersAloneIsNeitherReadNorWritten)
{
    struct Case {
        const char* name;
        // Makes <tmp>/velmora and answers the folder whose files must stay as they are.
        std::function<fs::path(const ProgramHome&)> plant;
        const char* reason; // in the warning; none when the folder is used
        bool needs_root = false;
    };
    auto ours_with_mode = [](unsigned mode) {
        return [mode](const ProgramHome& home) {
            auto folder = home.tmp() / "velmora";
            fs::create_directory(folder);
            plant_files(folder);
            fs::permissions(folder, fs::perms(mode));
            return folder;
        };
    };
    const Case cases[] = {
        { "another user's",
            [](const ProgramHome& home) {
                auto folder = home.tmp() / "velmora";
                fs::create_directory(folder);
                fs::permissions(folder, fs::perms(0700));
                plant_files(folder);
                for (auto const* name : { "", "settings.json", "history.json" })
                    EXPECT_EQ(::lchown((folder / name).c_str(), 65534, 65534), 0) << name;
                return folder;
            },
            "pertenece a otro usuario (uid 65534)", true },
        { "ours, writable by everyone", ours_with_mode(0777), "otros usuarios pueden escribir en él (permisos 0777)" },
        { "ours, writable by others", ours_with_mode(0757), "otros usuarios pueden escribir en él (permisos 0757)" },
        { "a link to a folder of ours",
            [](const ProgramHome& home) {
                auto elsewhere = home.tmp() / "elsewhere";
                fs::create_directory(elsewhere);
                fs::permissions(elsewhere, fs::perms(0700));
                plant_files(elsewhere);
                fs::create_directory_symlink(elsewhere, home.tmp() / "velmora");
                return elsewhere;
            },
            "es un enlace simbólico" },
        { "ours, 0700: used", ours_with_mode(0700), nullptr },
    };
    bool skipped = false;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        ProgramHome home;
        block_app_data_folder(home);
        auto fallback = home.tmp() / "velmora";
        auto planted = c.plant(home);
        auto before = snapshot(planted);

        ::testing::internal::CaptureStdout();
        auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
        auto log = ::testing::internal::GetCapturedStdout();
        auto state = app->handle().state<velmora::AppState>();
        ASSERT_TRUE(state);
        auto warning = "[velmora_lib][WARN] no se usa el directorio temporal " + fallback.string() + ": ";

        auto loaded = app->invoke("get_settings");
        ASSERT_TRUE(loaded && loaded->ok);
        auto settings = velmora::default_settings();
        settings.theme = "nuevo";
        auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
        ASSERT_TRUE(saved);
        auto history_saved = state->history_store->save();

        if (!c.reason) {
            EXPECT_EQ(log.find(warning), std::string::npos) << log;
            EXPECT_EQ(loaded->value, settings_json(planted_settings()));
            EXPECT_TRUE(has_planted_point(*state->history_store));
            EXPECT_TRUE(saved->ok) << saved->value.dump();
            EXPECT_TRUE(history_saved);
            EXPECT_EQ(*platform::read_file(fallback / "settings.json"), velmora::write_settings_indented(settings));
            continue;
        }
        auto line = warning + c.reason + "; se sigue con los ajustes por defecto y sin guardar datos\n";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "one line\n" << log;
        EXPECT_EQ(loaded->value, settings_json(velmora::default_settings()));
        EXPECT_FALSE(has_planted_point(*state->history_store));
        EXPECT_FALSE(saved->ok);
        EXPECT_EQ(saved->value, "IO: no hay carpeta de datos utilizable");
        ASSERT_FALSE(history_saved);
        EXPECT_TRUE(history_saved.error().is<velmora::AppError::Io>());
        EXPECT_EQ(snapshot(planted), before);
        EXPECT_FALSE(fs::exists("settings.json")) << "nothing is written beside the test either";
        EXPECT_FALSE(fs::exists("history.json"));
    }
    if (skipped)
        GTEST_SKIP() << "another user's folder needs root, to give it away";
}
