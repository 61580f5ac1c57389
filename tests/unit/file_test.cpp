#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "history.hpp"
#include "platform/file.hpp"
#include "support/saved_contents.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using velmora::testing::saved_history;
using velmora::testing::saved_settings;

namespace {

// A save_loop process saving into a folder, killed when the test says so.
class SaveLoop {
public:
    explicit SaveLoop(const std::filesystem::path& folder)
    {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return;
        m_output = pipe_ends[0];
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        std::string program = VELMORA_SAVE_LOOP;
        std::string folder_text = folder.string();
        std::array<char*, 3> argv { program.data(), folder_text.data(), nullptr };
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
    }
    ~SaveLoop()
    {
        if (m_pid > 0)
            kill();
        if (m_output >= 0)
            ::close(m_output);
    }
    SaveLoop(const SaveLoop&) = delete;
    SaveLoop& operator=(const SaveLoop&) = delete;

    // Waits, however long it takes, until the process starts saving; false
    // when it ended before.
    bool wait_until_saving()
    {
        if (m_pid <= 0)
            return false;
        char byte;
        ssize_t n;
        do
            n = ::read(m_output, &byte, 1);
        while (n < 0 && errno == EINTR);
        return n == 1;
    }

    // Kills the process and returns its wait status.
    int kill()
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid { -1 };
    int m_output { -1 };
};

// The folder's entries other than the two data files.
std::vector<std::string> leftovers(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name != velmora::SETTINGS_FILE_NAME && name != velmora::HISTORY_FILE_NAME)
            names.push_back(name);
    }
    return names;
}

size_t count_naming(const std::vector<std::string>& names, std::string_view data_file)
{
    auto naming = [&](auto const& name) { return name.find(data_file) != std::string::npos; };
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), naming));
}

}

// Two instances save both files into one folder over and over and are killed
// at random moments. Wherever a kill lands, each file holds one of the two
// contents, at most one temporary per file is left, and the next save leaves
// none. Only where the kills land depends on timing, not what is checked.
TEST(DataFileSaves, KillsDuringSavesLeaveOldOrNewContentAndOneTemporaryAtMost)
{
    velmora::testing::TempDir dir;
    std::array settings { saved_settings(0), saved_settings(1) };
    std::array history { saved_history(0), saved_history(1) };
    velmora::HistoryStore next_history(dir.path() / velmora::HISTORY_FILE_NAME, history[0]);
    ASSERT_TRUE(velmora::save_settings_file(dir.path(), settings[0]));
    ASSERT_TRUE(next_history.save());

    auto seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 20'000);
    int rounds_leaving_a_temporary = 0;

    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SaveLoop first(dir.path());
        SaveLoop second(dir.path());
        ASSERT_TRUE(first.wait_until_saving());
        ASSERT_TRUE(second.wait_until_saving());
        for (auto* loop : { &first, &second }) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            int status = loop->kill();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "save_loop ended by itself, status " << status;
        }

        auto settings_text = platform::read_file(dir.path() / velmora::SETTINGS_FILE_NAME);
        ASSERT_TRUE(settings_text);
        auto settings_read = velmora::read_settings(std::string_view(*settings_text));
        ASSERT_TRUE(settings_read) << settings_read.error() << "\n" << *settings_text;
        EXPECT_TRUE(*settings_read == settings[0] || *settings_read == settings[1]) << *settings_text;

        auto history_text = platform::read_file(dir.path() / velmora::HISTORY_FILE_NAME);
        ASSERT_TRUE(history_text);
        auto history_read = velmora::read_history_points(*history_text);
        ASSERT_TRUE(history_read) << history_read.error() << " in " << history_text->size() << " bytes";
        EXPECT_TRUE(*history_read == history[0] || *history_read == history[1]);

        auto left = leftovers(dir.path());
        EXPECT_LE(count_naming(left, velmora::SETTINGS_FILE_NAME), 1u);
        EXPECT_LE(count_naming(left, velmora::HISTORY_FILE_NAME), 1u);
        EXPECT_EQ(count_naming(left, velmora::SETTINGS_FILE_NAME) + count_naming(left, velmora::HISTORY_FILE_NAME), left.size())
            << "only temporaries of the two files";
        if (!left.empty())
            ++rounds_leaving_a_temporary;

        ASSERT_TRUE(velmora::save_settings_file(dir.path(), settings[0]));
        ASSERT_TRUE(next_history.save());
        EXPECT_TRUE(leftovers(dir.path()).empty()) << "the next save takes the temporary over";
        EXPECT_EQ(velmora::load_settings(dir.path()), settings[0]);
        EXPECT_EQ(velmora::load_history(dir.path()), history[0]);
        if (HasFatalFailure() || HasNonfatalFailure())
            break;
    }
    RecordProperty("rounds_leaving_a_temporary", rounds_leaving_a_temporary);
}

TEST(DataFileSaves, ALongerTemporaryLeftByACrashIsTakenOver)
{
    velmora::testing::TempDir dir;
    auto path = dir.path() / "settings.json";
    std::ofstream(dir.path() / ".settings.json.tmp") << std::string(100'000, 'x');
    ASSERT_TRUE(platform::write_file_atomically(path, "{}"));
    EXPECT_EQ(*platform::read_file(path), "{}");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Two writers in one process hold separate open files, so they exclude each
// other just as two instances do. Meanwhile FIFOs keep appearing at the
// temporary's name whenever it is free, so both writers often find one to
// remove at the same moment: neither may take the other's fresh temporary for
// it. Every save succeeds, and a reader never finds the target torn or one
// writer's bytes in the other's file.
TEST(DataFileSaves, TwoThreadsSavingOneFileTakeTurns)
{
    velmora::testing::TempDir dir;
    auto target = dir.path() / "history.json";
    auto temporary = dir.path() / ".history.json.tmp";
    const std::array<std::string, 2> contents { std::string(60'000, 'a'), std::string(20'000, 'b') };
    ASSERT_TRUE(platform::write_file_atomically(target, contents[0]));

    std::atomic<int> writers_left { 2 };
    std::atomic<int> failed_saves { 0 };
    auto writer = [&](int which) {
        for (int i = 0; i < 100; ++i) {
            if (!platform::write_file_atomically(target, contents[static_cast<size_t>(which)]))
                ++failed_saves;
        }
        --writers_left;
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    std::thread meddler([&] {
        while (writers_left > 0)
            ::mkfifo(temporary.c_str(), 0644);
    });
    int torn_reads = 0;
    while (writers_left > 0) {
        // A FIFO renamed onto the target would be an error here, not a wait.
        if (auto read = platform::read_file(target); !read || (*read != contents[0] && *read != contents[1]))
            ++torn_reads;
    }
    first.join();
    second.join();
    meddler.join();
    ::unlink(temporary.c_str());
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(torn_reads, 0);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

namespace {

// Every file under the folder with its content.
std::map<std::string, std::string> contents_under(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> contents;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            contents[entry.path().lexically_relative(folder).string()] = platform::read_file(entry.path()).value_or("(unreadable)");
    }
    return contents;
}

// Opens and locks the file as another writer of the target would while it saves.
int hold_lock_on(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}

// Whatever stands at the temporary's name, a save never writes through it into
// another file and never hangs: it clears the name and saves into a file of its
// own, or, when the name is held by a live writer or by a directory with
// something in it, fails soon with the old content in place.
TEST(DataFileSaves, WhateverStandsAtTheTemporaryNameIsNeitherWrittenNorWaitedOnForever)
{
    struct Case {
        const char* what;
        // Puts the thing at the temporary's name; answers a descriptor to keep
        // open while the save runs, -1 for none, or -2 when it could not.
        int (*place)(const std::filesystem::path& temporary, const std::filesystem::path& outside_file);
        // The save's error, or 0 when it succeeds.
        int error;
    };
    const Case cases[] = {
        { "a hard link to a file outside the folder",
            [](auto const& temporary, auto const& outside_file) { return ::link(outside_file.c_str(), temporary.c_str()) == 0 ? -1 : -2; }, 0 },
        { "a symbolic link to a file outside the folder",
            [](auto const& temporary, auto const& outside_file) { return ::symlink(outside_file.c_str(), temporary.c_str()) == 0 ? -1 : -2; },
            0 },
        { "a FIFO", [](auto const& temporary, auto const&) { return ::mkfifo(temporary.c_str(), 0644) == 0 ? -1 : -2; }, 0 },
        { "an empty directory", [](auto const& temporary, auto const&) { return ::mkdir(temporary.c_str(), 0755) == 0 ? -1 : -2; }, 0 },
        { "a directory that holds a file",
            [](auto const& temporary, auto const&) {
                if (::mkdir(temporary.c_str(), 0755) != 0)
                    return -2;
                std::ofstream(temporary / "inside") << "kept";
                return -1;
            },
            ENOTEMPTY },
        { "a temporary another writer holds locked", [](auto const& temporary, auto const&) { return hold_lock_on(temporary); }, EWOULDBLOCK },
        // A live writer's temporary given a second name must not pass for a
        // foreign link that may be removed: two writers would write at once.
        { "a locked temporary that also has a name outside the folder",
            [](auto const& temporary, auto const& outside_file) {
                int fd = hold_lock_on(temporary);
                if (fd >= 0 && ::link(temporary.c_str(), (outside_file.parent_path() / "second-name").c_str()) != 0) {
                    ::close(fd);
                    return -2;
                }
                return fd;
            },
            EWOULDBLOCK },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::testing::TempDir dir;
        auto folder = dir.path() / "data";
        auto outside = dir.path() / "outside";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(outside);
        std::ofstream(outside / "file") << "outside content\n";
        auto target = folder / "settings.json";
        auto temporary = folder / ".settings.json.tmp";
        ASSERT_TRUE(platform::write_file_atomically(target, "{\"old\": true}"));

        int held = c.place(temporary, outside / "file");
        ASSERT_NE(held, -2) << std::strerror(errno);
        struct stat placed;
        ASSERT_EQ(::lstat(temporary.c_str(), &placed), 0);
        auto outside_before = contents_under(outside);

        // A generous bound that only a save stuck for good exceeds; one that
        // is stuck is then let go, so the test ends and reports it.
        auto save = std::async(std::launch::async, [&] { return platform::write_file_atomically(target, "{\"new\": true}"); });
        bool returned = save.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the save is still waiting";
        if (!returned) {
            if (held >= 0)
                ::close(std::exchange(held, -1));
            int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            save.wait();
            if (reader >= 0)
                ::close(reader);
        }
        auto saved = save.get();

        EXPECT_EQ(contents_under(outside), outside_before);
        struct stat now;
        ASSERT_EQ(::lstat(target.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_nlink, 1u) << "the target is a name of no other file";
        EXPECT_EQ(saved ? 0 : saved.error().value(), c.error) << (saved ? "saved" : saved.error().message());
        if (c.error == 0) {
            EXPECT_EQ(platform::read_file(target).value_or(""), "{\"new\": true}");
            EXPECT_TRUE(leftovers(folder).empty());
        } else {
            EXPECT_EQ(platform::read_file(target).value_or(""), "{\"old\": true}");
            struct stat standing;
            ASSERT_EQ(::lstat(temporary.c_str(), &standing), 0) << "what stood at the name stays";
            EXPECT_EQ(standing.st_ino, placed.st_ino);
            if (S_ISDIR(placed.st_mode)) {
                EXPECT_TRUE(std::filesystem::exists(temporary / "inside"));
            }
        }

        // Once its writer is gone, a locked temporary is a leftover like any other.
        if (held >= 0) {
            ::close(held);
            EXPECT_TRUE(platform::write_file_atomically(target, "{\"new\": true}"));
            EXPECT_EQ(platform::read_file(target).value_or(""), "{\"new\": true}");
            EXPECT_TRUE(leftovers(folder).empty());
            EXPECT_EQ(contents_under(outside), outside_before);
        }
    }
}
