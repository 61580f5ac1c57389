// Where the program keeps its files: the folders it makes are the user's alone,
// and a temporary "velmora" folder that is not is neither read nor written.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.hpp"
#include "history.hpp"
#include "error.hpp"
#include "platform/file.hpp"
#include "platform/testing/file_seams.hpp"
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

// The temporary folder is claimed at start and again before every save into
// it: a cleaner may remove it after some days, and someone else may put a
// folder of theirs, or a link to one, in its place. A save that finds it no
// longer the user's alone writes nothing, says so in the log and answers Io;
// one that finds it gone makes it again, 0700.
TEST(ProgramDataFolder, TheTemporaryFolderIsClaimedAgainAtEverySave)
{
    struct Case {
        const char* name;
        // Changes <tmp>/velmora after the start; answers the folder whose
        // files must stay as they are, if any.
        std::function<fs::path(const ProgramHome&)> swap;
        const char* reason; // in the answer and the log; none when the saves go on
        bool needs_root = false;
    };
    // Open to everyone, and another user's when the test may give it away.
    auto foreign_folder = [](const fs::path& folder) {
        fs::create_directory(folder);
        plant_files(folder);
        fs::permissions(folder, fs::perms(0777));
        if (::geteuid() == 0) {
            for (auto const* name : { "", "settings.json", "history.json" })
                EXPECT_EQ(::lchown((folder / name).c_str(), 65534, 65534), 0) << name;
        }
        return folder;
    };
    const Case cases[] = {
        { "removed, as a cleaner does",
            [](const ProgramHome& home) {
                fs::remove_all(home.tmp() / "velmora");
                return fs::path();
            },
            nullptr },
        { "removed, and a link to someone else's open folder put in its place",
            [&](const ProgramHome& home) {
                fs::remove_all(home.tmp() / "velmora");
                auto elsewhere = foreign_folder(home.tmp() / "someone-elses");
                fs::create_directory_symlink(elsewhere, home.tmp() / "velmora");
                return elsewhere;
            },
            "es un enlace simbólico" },
        { "removed, and another user's folder put in its place",
            [&](const ProgramHome& home) {
                fs::remove_all(home.tmp() / "velmora");
                return foreign_folder(home.tmp() / "velmora");
            },
            "pertenece a otro usuario (uid 65534)", true },
        { "opened to everyone",
            [](const ProgramHome& home) {
                fs::permissions(home.tmp() / "velmora", fs::perms(0777));
                return home.tmp() / "velmora";
            },
            "otros usuarios pueden escribir en él (permisos 0777)" },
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
        auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
        auto state = app->handle().state<velmora::AppState>();
        ASSERT_TRUE(state);
        ASSERT_EQ(state->data_dir, fallback);
        auto watched = c.swap(home);
        auto before = watched.empty() ? std::map<std::string, std::string> {} : snapshot(watched);

        auto settings = velmora::default_settings();
        settings.theme = "nuevo";
        ::testing::internal::CaptureStdout();
        auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
        auto history_saved = state->history_store->save();
        auto log = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(saved);

        if (!c.reason) {
            EXPECT_TRUE(saved->ok) << saved->value.dump();
            EXPECT_TRUE(history_saved);
            EXPECT_EQ(mode_of(fallback), 0700u);
            EXPECT_EQ(platform::read_file(fallback / "settings.json").value_or(""), velmora::write_settings_indented(settings));
            EXPECT_EQ(log.find("no se guarda"), std::string::npos) << log;
            continue;
        }
        auto why = "no se usa el directorio temporal " + fallback.string() + ": " + c.reason;
        EXPECT_FALSE(saved->ok);
        EXPECT_EQ(saved->value, "IO: " + why);
        EXPECT_FALSE(history_saved);
        if (!history_saved) {
            EXPECT_EQ(velmora::error_display(history_saved.error()), "IO: " + why);
        }
        for (auto const* name : { "settings.json", "history.json" })
            EXPECT_NE(log.find("[velmora_lib][WARN] no se guarda " + (fallback / name).string() + ": " + why + "\n"), std::string::npos) << log;
        EXPECT_EQ(snapshot(watched), before) << "nothing is written into it";
    }
    if (skipped)
        GTEST_SKIP() << "another user's folder needs root, to give it away";
}

// Something other than a file at a lock file's name (a FIFO, a link) is left
// where it stands, and the saves go on without taking turns: the log names
// what is in the way once for each file, not at every save.
TEST(ProgramDataFolder, SomethingOtherThanAFileAtALockFileNameIsLeftThereAndNamedOnce)
{
    ProgramHome home;
    auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
    auto state = app->handle().state<velmora::AppState>();
    ASSERT_TRUE(state);
    auto settings_lock = home.data_dir() / ".settings.json.lock";
    auto history_lock = home.data_dir() / ".history.json.lock";
    fs::remove(settings_lock);
    fs::remove(history_lock);
    ASSERT_EQ(::mkfifo(settings_lock.c_str(), 0600), 0);
    fs::create_symlink(home.tmp() / "elsewhere", history_lock);

    auto settings = velmora::default_settings();
    ::testing::internal::CaptureStdout();
    for (auto const* theme : { "claro", "oscuro" }) {
        settings.theme = theme;
        auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
        EXPECT_TRUE(saved && saved->ok) << (saved ? saved->value.dump() : "no answer");
        EXPECT_TRUE(state->history_store->save());
    }
    auto log = ::testing::internal::GetCapturedStdout();

    for (auto const& [file, lock] : { std::pair { "settings.json", settings_lock }, std::pair { "history.json", history_lock } }) {
        auto line = "[velmora_lib][WARN] " + lock.string() + ", el archivo de bloqueo de " + (home.data_dir() / file).string()
            + ", no es un archivo normal; se deja como está y se guarda sin esperar turno";
        auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once\n" << log;
    }
    EXPECT_EQ(log.find("no se guarda"), std::string::npos) << log;
    EXPECT_EQ(platform::read_file(home.data_dir() / "settings.json").value_or(""), velmora::write_settings_indented(settings));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(settings_lock)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(history_lock)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.tmp() / "elsewhere"))) << "nothing is made through the link";
}

// A data file whose every save fails says so once in the log, with the file
// and the system's words, however many saves the monitor makes meanwhile; the
// answer is the system's words alone. The first save that works again says
// so once, and a later failure is told anew.
TEST(ProgramDataFolder, AFileWhoseSavesFailIsLoggedOnceUntilItSavesAgain)
{
    // Installed before the start, since the program's threads may save meanwhile.
    std::atomic<bool> failing_saves { false };
    platform::testing::ScopedLockAnswerHook answer(
        [&](auto const& name) { return failing_saves && name.filename() == ".history.json.lock" ? EIO : 0; });
    ProgramHome home;
    auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
    auto state = app->handle().state<velmora::AppState>();
    ASSERT_TRUE(state);
    auto history = home.data_dir() / "history.json";
    auto lock = home.data_dir() / ".history.json.lock";
    auto failure = "[velmora_lib][WARN] no se guarda " + history.string() + ": " + lock.string() + ": " + std::strerror(EIO) + " (os error 5)\n";
    auto again = "[velmora_lib][INFO] se guarda de nuevo " + history.string() + "\n";
    auto saves = [&](int count, bool fail) {
        failing_saves = fail;
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) {
            auto saved = state->history_store->save();
            EXPECT_EQ(saved.has_value(), !fail);
            if (!saved) {
                EXPECT_EQ(velmora::error_display(saved.error()), std::string("IO: ") + std::strerror(EIO) + " (os error 5)");
            }
        }
        return ::testing::internal::GetCapturedStdout();
    };

    auto failing = saves(3, true);
    EXPECT_NE(failing.find(failure), std::string::npos) << failing;
    EXPECT_EQ(failing.find(failure, failing.find(failure) + 1), std::string::npos) << "once\n" << failing;
    auto working = saves(2, false);
    EXPECT_NE(working.find(again), std::string::npos) << working;
    EXPECT_EQ(working.find(again, working.find(again) + 1), std::string::npos) << "once\n" << working;
    EXPECT_EQ(working.find("no se guarda"), std::string::npos) << working;
    EXPECT_NE(saves(1, true).find(failure), std::string::npos) << "a new failure is told again";
}

// A data file whose saves work but may be lost in a power cut, since their
// folder cannot be opened or flushing it fails, says so once for each cause in
// the log, with the folder and the system's words, however many saves the
// monitor makes meanwhile; each save answers that it worked. The first save
// that is flushed again says so once, and a cause met later is told anew.
TEST(ProgramDataFolder, ASaveThatMayNotLastIsLoggedOncePerCauseUntilOneIsFlushedAgain)
{
    using Step = platform::testing::FolderStep;
    // Installed before the start, since the program's threads may save meanwhile.
    std::atomic<int> failing_step { -1 };
    std::atomic<int> answer { 0 };
    platform::testing::ScopedFolderStepHook hook([&](auto const& target, Step step) {
        return target.filename() == "history.json" && static_cast<int>(step) == failing_step ? answer.load() : 0;
    });
    ProgramHome home;
    auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
    auto state = app->handle().state<velmora::AppState>();
    ASSERT_TRUE(state);
    auto history = home.data_dir() / "history.json";
    auto warning = [&](std::string_view step, int error) {
        return "[velmora_lib][WARN] se guarda " + history.string() + ", pero el cambio puede perderse en un corte de luz: " + std::string(step) + " "
            + home.data_dir().string() + ": " + std::strerror(error) + " (os error " + std::to_string(error)
            + "); el archivo queda entero, con el contenido nuevo o el anterior\n";
    };
    auto unopenable = warning("no se puede abrir la carpeta", EACCES);
    auto unflushed = warning("no se puede volcar a disco la carpeta", EIO);
    auto again = "[velmora_lib][INFO] los guardados de " + history.string() + " vuelven a quedar a salvo de cortes de luz\n";
    auto saves = [&](int count, std::optional<Step> failing, int error) {
        failing_step = failing ? static_cast<int>(*failing) : -1;
        answer = error;
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(state->history_store->save());
        return ::testing::internal::GetCapturedStdout();
    };
    auto count = [](const std::string& log, const std::string& line) {
        size_t found = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++found;
        return found;
    };

    auto log = saves(3, Step::Open, EACCES);
    EXPECT_EQ(count(log, unopenable), 1u) << log;
    log = saves(2, Step::Flush, EIO);
    EXPECT_EQ(count(log, unflushed), 1u) << "another cause is told too\n" << log;
    EXPECT_EQ(count(log, unopenable), 0u) << log;
    log = saves(2, std::nullopt, 0);
    EXPECT_EQ(count(log, again), 1u) << log;
    EXPECT_EQ(log.find("se guarda " + history.string() + ", pero"), std::string::npos) << log;
    log = saves(1, Step::Open, EACCES);
    EXPECT_EQ(count(log, unopenable), 1u) << "told anew\n" << log;
    EXPECT_EQ(log.find("no se guarda"), std::string::npos) << log;
}

// Where the data folder's file system cannot lock (an NFS mount without its
// lock service), saves go on without taking turns, and the log says so once
// for each file, not at every save.
TEST(ProgramDataFolder, SavesWhereNothingCanBeLockedGoOnAndAreLoggedOncePerFile)
{
    platform::testing::ScopedLockAnswerHook no_locks([](auto const&) { return ENOLCK; });
    ProgramHome home;
    auto app = home.start(velmora::testing::FIRST_CYCLE_ONLY);
    auto state = app->handle().state<velmora::AppState>();
    ASSERT_TRUE(state);

    auto settings = velmora::default_settings();
    ::testing::internal::CaptureStdout();
    for (auto const* theme : { "claro", "oscuro" }) {
        settings.theme = theme;
        auto saved = app->invoke("save_settings", { { "settings", settings_json(settings) } });
        EXPECT_TRUE(saved && saved->ok) << (saved ? saved->value.dump() : "no answer");
        EXPECT_TRUE(state->history_store->save());
    }
    auto log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(platform::read_file(home.data_dir() / "settings.json").value_or(""), velmora::write_settings_indented(settings));
    for (auto const* name : { "settings.json", "history.json" }) {
        auto line = "[velmora_lib][WARN] el sistema de archivos de " + (home.data_dir() / name).string() + " no admite bloqueos: ";
        auto first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "once\n" << log;
    }
}
