#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "history.hpp"
#include "platform/file.hpp"
#include "platform/testing/file_seams.hpp"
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

bool is_lock_file_name(const std::string& name) { return name.starts_with(".") && name.ends_with(".lock"); }

// The folder's entries other than the data files and their lock files, which
// stay for good.
std::vector<std::string> leftovers(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name != velmora::SETTINGS_FILE_NAME && name != velmora::HISTORY_FILE_NAME && !is_lock_file_name(name))
            names.push_back(name);
    }
    return names;
}

size_t count_naming(const std::vector<std::string>& names, std::string_view data_file)
{
    auto naming = [&](auto const& name) { return name.find(data_file) != std::string::npos; };
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), naming));
}

// True where the folder's file system cannot lock at all, as the preloaded
// rules make it when asked (tests/support/nfs_locks.c).
bool locks_refused_in(const std::filesystem::path& folder)
{
    auto probe = folder / "lock-probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == ENOLCK || errno == ENOSYS || errno == EOPNOTSUPP);
    ::close(fd);
    ::unlink(probe.c_str());
    return refused;
}

}

// Two instances save both files into one folder over and over and are killed
// at random moments. Wherever a kill lands, each file holds one of the two
// contents, at most one temporary per file is left, and the next save leaves
// none. Only where the kills land depends on timing, not what is checked.
// Where nothing can be locked the two do not take turns, so each may be
// killed with a temporary of its own: one per instance at most.
TEST(DataFileSaves, KillsDuringSavesLeaveOldOrNewContentAndOneTemporaryAtMost)
{
    velmora::testing::TempDir dir;
    const size_t most_per_file = locks_refused_in(dir.path()) ? 2 : 1;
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
        EXPECT_LE(count_naming(left, velmora::SETTINGS_FILE_NAME), most_per_file);
        EXPECT_LE(count_naming(left, velmora::HISTORY_FILE_NAME), most_per_file);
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
    for (std::string_view name : { velmora::SETTINGS_FILE_NAME, velmora::HISTORY_FILE_NAME }) {
        struct stat lock;
        ASSERT_EQ(::lstat((dir.path() / ("." + std::string(name) + ".lock")).c_str(), &lock), 0) << name;
        EXPECT_TRUE(S_ISREG(lock.st_mode)) << name;
        EXPECT_EQ(lock.st_mode & 07777, 0600u) << "only this user can open it, so only this user can hold it";
    }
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
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);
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
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Leaves a socket file at the name, as a server that ended would.
bool make_socket_at(const std::filesystem::path& name)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto text = name.string();
    if (text.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A data folder, and a folder beside it whose files a save must never touch.
struct DataAndOutside {
    DataAndOutside()
    {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(outside);
    }
    velmora::testing::TempDir dir;
    std::filesystem::path folder = dir.path() / "data";
    std::filesystem::path outside = dir.path() / "outside";
};

// The names a case of the save table may put something at.
struct SaveNames {
    std::filesystem::path temporary;
    std::filesystem::path lock;
    std::filesystem::path outside_file;
};

}

// Whatever stands at the temporary's or the lock file's name, a save never
// writes through it into another file and never hangs. What stands at the
// temporary's name is cleared, and the save writes a file of its own. Anything
// but a regular file at the lock's name is left there, and the save fails at
// once with an error that names it (EEXIST). A live writer holding the lock,
// or a directory with something in it at the temporary's name, makes the save
// fail soon. A failed save leaves the old content in place.
TEST(DataFileSaves, WhateverStandsAtTheTemporaryOrLockNameIsNeitherWrittenNorWaitedOnForever)
{
    enum class At { Temporary, Lock };
    struct Case {
        const char* what;
        // Where the thing stands, which stays when the save fails.
        At at;
        // Puts the thing in place; answers a descriptor to keep open while
        // the save runs, -1 for none, or -2 when it could not.
        int (*place)(const SaveNames&);
        // The save's error, or 0 when it succeeds.
        int error;
        // Another writer holds the lock, which no one can where nothing locks.
        bool held_lock = false;
    };
    const Case cases[] = {
        { "a hard link to a file outside the folder", At::Temporary,
            [](auto const& n) { return ::link(n.outside_file.c_str(), n.temporary.c_str()) == 0 ? -1 : -2; }, 0 },
        { "a symbolic link to a file outside the folder", At::Temporary,
            [](auto const& n) { return ::symlink(n.outside_file.c_str(), n.temporary.c_str()) == 0 ? -1 : -2; }, 0 },
        { "a FIFO", At::Temporary, [](auto const& n) { return ::mkfifo(n.temporary.c_str(), 0644) == 0 ? -1 : -2; }, 0 },
        { "a socket", At::Temporary, [](auto const& n) { return make_socket_at(n.temporary) ? -1 : -2; }, 0 },
        { "an empty directory", At::Temporary, [](auto const& n) { return ::mkdir(n.temporary.c_str(), 0755) == 0 ? -1 : -2; }, 0 },
        { "a directory that holds a file", At::Temporary,
            [](auto const& n) {
                if (::mkdir(n.temporary.c_str(), 0755) != 0)
                    return -2;
                std::ofstream(n.temporary / "inside") << "kept";
                return -1;
            },
            ENOTEMPTY },
        { "another writer holding the lock file", At::Lock, [](auto const& n) { return hold_lock_on(n.lock); }, EWOULDBLOCK, true },
        // A live writer's temporary given a second name must not pass for a
        // foreign link that may be removed: two writers would write at once.
        { "another writer holding the lock, with a temporary that also has a name outside the folder", At::Temporary,
            [](auto const& n) {
                int fd = hold_lock_on(n.lock);
                int temporary = ::open(n.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                bool linked = temporary >= 0 && ::link(n.temporary.c_str(), (n.outside_file.parent_path() / "second-name").c_str()) == 0;
                if (temporary >= 0)
                    ::close(temporary);
                if (fd >= 0 && !linked) {
                    ::close(fd);
                    return -2;
                }
                return fd;
            },
            EWOULDBLOCK, true },
        { "a symbolic link to a file outside the folder at the lock's name", At::Lock,
            [](auto const& n) { return ::symlink(n.outside_file.c_str(), n.lock.c_str()) == 0 ? -1 : -2; }, EEXIST },
        { "a symbolic link to nothing at the lock's name", At::Lock,
            [](auto const& n) { return ::symlink((n.outside_file.parent_path() / "missing").c_str(), n.lock.c_str()) == 0 ? -1 : -2; }, EEXIST },
        // A regular file, which no writer would know from one made by another writer.
        { "a hard link to a file outside the folder at the lock's name", At::Lock,
            [](auto const& n) { return ::link(n.outside_file.c_str(), n.lock.c_str()) == 0 ? -1 : -2; }, 0 },
        { "a FIFO at the lock's name", At::Lock, [](auto const& n) { return ::mkfifo(n.lock.c_str(), 0644) == 0 ? -1 : -2; }, EEXIST },
        { "a socket at the lock's name", At::Lock, [](auto const& n) { return make_socket_at(n.lock) ? -1 : -2; }, EEXIST },
        { "an empty directory at the lock's name", At::Lock, [](auto const& n) { return ::mkdir(n.lock.c_str(), 0755) == 0 ? -1 : -2; }, EEXIST },
        { "a directory that holds a file at the lock's name", At::Lock,
            [](auto const& n) {
                if (::mkdir(n.lock.c_str(), 0755) != 0)
                    return -2;
                std::ofstream(n.lock / "inside") << "kept";
                return -1;
            },
            EEXIST },
    };
    bool locks_refused = false;
    {
        velmora::testing::TempDir probe;
        locks_refused = locks_refused_in(probe.path());
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.held_lock && locks_refused)
            continue;
        DataAndOutside folders;
        auto const& folder = folders.folder;
        auto const& outside = folders.outside;
        std::ofstream(outside / "file") << "outside content\n";
        auto target = folder / "settings.json";
        auto temporary = folder / ".settings.json.tmp";
        auto lock = folder / ".settings.json.lock";
        ASSERT_TRUE(platform::write_file_atomically(target, "{\"old\": true}"));
        // A thing at the lock's name stands where a save would find it: before the first.
        if (c.at == At::Lock) {
            ASSERT_EQ(::unlink(lock.c_str()), 0);
        }

        int held = c.place({ temporary, lock, outside / "file" });
        ASSERT_NE(held, -2) << std::strerror(errno);
        auto const& placed_at = c.at == At::Lock ? lock : temporary;
        struct stat placed;
        ASSERT_EQ(::lstat(placed_at.c_str(), &placed), 0);
        bool held_inside = S_ISDIR(placed.st_mode) && std::filesystem::exists(placed_at / "inside");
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
        EXPECT_EQ(saved ? 0 : saved.error().code.value(), c.error) << (saved ? "saved" : saved.error().code.message());
        if (!saved && c.error == EEXIST) {
            EXPECT_EQ(saved.error().kind, platform::WriteError::Kind::LockNameTaken);
            EXPECT_EQ(saved.error().path, lock);
        }
        if (c.error == 0) {
            EXPECT_EQ(platform::read_file(target).value_or(""), "{\"new\": true}");
            EXPECT_TRUE(leftovers(folder).empty());
        } else {
            EXPECT_EQ(platform::read_file(target).value_or(""), "{\"old\": true}");
            struct stat standing;
            ASSERT_EQ(::lstat(placed_at.c_str(), &standing), 0) << "what stood at the name stays";
            EXPECT_EQ(standing.st_ino, placed.st_ino);
            if (S_ISDIR(placed.st_mode)) {
                EXPECT_EQ(std::filesystem::exists(placed_at / "inside"), held_inside);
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

namespace {

// The writer a thread of a test stands for, as a hook inside the write sees it.
thread_local int current_writer = -1;

}

// Writers that find something other than a regular file at the lock's name
// leave it there and fail, however many find it at once: one that removed it
// by name could remove the lock file another had just made and locked there,
// and both would write at once. With the name free, they make one lock file
// between them and take turns. Either way no two writers are ever inside a
// write together, and the file holds the bytes of the last save that succeeded.
TEST(DataFileSaves, NoTwoWritersHoldTheTurnWhateverStandsAtTheLockName)
{
    {
        velmora::testing::TempDir probe;
        if (locks_refused_in(probe.path()))
            GTEST_SKIP() << "where nothing can be locked there is no turn to hold";
    }
    struct Case {
        const char* what;
        // Puts the thing at the lock's name; false when it could not.
        bool (*place)(const std::filesystem::path& lock, const std::filesystem::path& outside_file);
    };
    const Case cases[] = {
        { "a symbolic link to a file outside the folder",
            [](auto const& lock, auto const& outside) { return ::symlink(outside.c_str(), lock.c_str()) == 0; } },
        { "a FIFO", [](auto const& lock, auto const&) { return ::mkfifo(lock.c_str(), 0644) == 0; } },
        { "a socket", [](auto const& lock, auto const&) { return make_socket_at(lock); } },
        { "an empty directory", [](auto const& lock, auto const&) { return ::mkdir(lock.c_str(), 0755) == 0; } },
        { "nothing", [](auto const&, auto const&) { return true; } },
    };
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 40;
    std::array<std::string, WRITERS> contents;
    for (int i = 0; i < WRITERS; ++i)
        contents[static_cast<size_t>(i)] = std::string(static_cast<size_t>(20'000 + 7'000 * i), static_cast<char>('a' + i));

    // Called inside each write once its temporary is made: the turn is held.
    std::mutex guard;
    int inside = 0;
    int most_inside = 0;
    std::vector<int> came_in;
    platform::testing::ScopedTemporaryCheckHook hook([&](auto const&, struct stat&) {
        {
            std::lock_guard lock(guard);
            most_inside = std::max(most_inside, ++inside);
            came_in.push_back(current_writer);
        }
        // Stays inside a moment, so that a second writer holding the turn
        // at the same time would be seen here.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(guard);
        --inside;
    });

    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DataAndOutside folders;
        auto const& folder = folders.folder;
        auto const& outside = folders.outside;
        std::ofstream(outside / "file") << "outside content\n";
        auto outside_before = contents_under(outside);
        auto target = folder / "history.json";
        auto lock = folder / ".history.json.lock";
        std::string in_place = "old";
        ASSERT_TRUE(platform::write_file_atomically(target, in_place));

        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // No writer runs between rounds, so the test may clear the name.
            std::error_code ignored;
            std::filesystem::remove_all(lock, ignored);
            ASSERT_TRUE(c.place(lock, outside / "file")) << std::strerror(errno);
            struct stat placed {};
            bool something_placed = ::lstat(lock.c_str(), &placed) == 0;
            most_inside = 0;
            came_in.clear();

            std::vector<std::expected<void, platform::WriteError>> results(WRITERS);
            std::atomic<int> ready { 0 };
            std::vector<std::thread> writers;
            for (int i = 0; i < WRITERS; ++i) {
                writers.emplace_back([&, i] {
                    current_writer = i;
                    ++ready;
                    while (ready < WRITERS)
                        std::this_thread::yield();
                    results[static_cast<size_t>(i)] = platform::write_file_atomically(target, contents[static_cast<size_t>(i)]);
                });
            }
            for (auto& writer : writers)
                writer.join();

            EXPECT_LE(most_inside, 1) << "two writers wrote at once";
            for (auto const& result : results) {
                if (result)
                    continue;
                EXPECT_TRUE(something_placed) << result.error().code.message();
                EXPECT_EQ(result.error().kind, platform::WriteError::Kind::LockNameTaken) << result.error().code.message();
                EXPECT_EQ(result.error().path, lock);
            }
            for (int writer : came_in) {
                if (results[static_cast<size_t>(writer)])
                    in_place = contents[static_cast<size_t>(writer)];
            }
            auto read = platform::read_file(target);
            EXPECT_TRUE(read && *read == in_place) << "the file holds " << (read ? read->size() : 0) << " bytes, not the last save's "
                                                   << in_place.size();
            if (something_placed) {
                struct stat standing {};
                EXPECT_EQ(::lstat(lock.c_str(), &standing), 0) << "what stood at the lock's name stays";
                EXPECT_EQ(standing.st_ino, placed.st_ino);
                EXPECT_EQ(standing.st_mode & S_IFMT, placed.st_mode & S_IFMT);
            }
            EXPECT_EQ(contents_under(outside), outside_before);
            if (HasFailure())
                break;
            in_place = read.value_or(in_place);
        }
    }
}

// A lock file that someone else removes and makes anew while a writer waits on
// it (a sync tool putting its own copy in place) is no longer the one other
// writers lock: a writer that gets the old one must not take that for its
// turn, but wait for whoever holds the new one.
TEST(DataFileSaves, ALockFileReplacedWhileAWriterWaitsOnItIsNotTakenForTheTurn)
{
    velmora::testing::TempDir dir;
    if (locks_refused_in(dir.path()))
        GTEST_SKIP() << "where nothing can be locked, no one can hold a lock either";
    auto target = dir.path() / "settings.json";
    ASSERT_TRUE(platform::write_file_atomically(target, "old"));
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);

    int holder = -1;
    int tries = 0;
    bool wrote_while_held = false;
    platform::testing::ScopedLockAnswerHook answer([&](auto const& lock) {
        ++tries;
        if (tries == 1) {
            // The writer has the first lock file open: it is replaced, and the new one held.
            ::unlink(lock.c_str());
            holder = hold_lock_on(lock);
        } else if (tries == 3) {
            // Found held once: its holder's save ends.
            ::close(std::exchange(holder, -1));
        }
        return 0;
    });
    platform::testing::ScopedTemporaryCheckHook temporary([&](auto const&, struct stat&) { wrote_while_held = holder >= 0; });

    auto saved = platform::write_file_atomically(target, "new");
    ASSERT_GE(tries, 1);
    EXPECT_TRUE(saved) << saved.error().code.message();
    EXPECT_FALSE(wrote_while_held) << "it wrote while another writer held the lock file at the name";
    EXPECT_GE(tries, 3) << "it never tried the new lock file";
    EXPECT_EQ(platform::read_file(target).value_or(""), "new");
    if (holder >= 0)
        ::close(holder);
}

// What takes the lock file's place between a writer's look at the name and its
// open is judged as the name would have been: a FIFO, which opens and locks as a
// file does, fails the save and stays; another regular file is just the lock file.
TEST(DataFileSaves, WhatReplacesTheLockFileAsItIsOpenedIsCheckedAsTheNameIs)
{
    struct Case {
        const char* what;
        int (*place)(const char* lock);
        bool saves;
    };
    const Case cases[] = {
        { "a FIFO", [](const char* lock) { return ::mkfifo(lock, 0600); }, false },
        { "another regular file",
            [](const char* lock) {
                int fd = ::open(lock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return fd < 0 ? -1 : ::close(fd);
            },
            true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::testing::TempDir dir;
        auto target = dir.path() / "settings.json";
        auto lock = dir.path() / ".settings.json.lock";
        ASSERT_TRUE(platform::write_file_atomically(target, "old"));
        int swaps = 0;
        bool placed = false;
        platform::testing::ScopedLockOpenHook swap([&](auto const& name) {
            if (swaps++ == 0)
                placed = ::rename(name.c_str(), (dir.path() / "moved-away.lock").c_str()) == 0 && c.place(name.c_str()) == 0;
        });

        auto saved = platform::write_file_atomically(target, "new");
        ASSERT_TRUE(placed) << std::strerror(errno);
        struct stat standing;
        ASSERT_EQ(::lstat(lock.c_str(), &standing), 0);
        if (c.saves) {
            EXPECT_TRUE(saved) << saved.error().code.message();
            EXPECT_EQ(platform::read_file(target).value_or(""), "new");
        } else {
            ASSERT_FALSE(saved) << "the save took a FIFO for its lock file";
            EXPECT_EQ(saved.error().kind, platform::WriteError::Kind::LockNameTaken);
            EXPECT_EQ(saved.error().path, lock);
            EXPECT_EQ(platform::read_file(target).value_or(""), "old");
            EXPECT_TRUE(S_ISFIFO(standing.st_mode)) << "what stood at the name stays";
        }
    }
}

// A second writer renames its temporary away, and in that instant a folder or
// a socket appears at the name: the next writer removes it and saves, just as
// it does with anything else it finds there. One appears after each save: a
// planter that kept making them as fast as it can would, on a busy machine,
// outrun a writer clearing the name until its wait for a turn runs out.
TEST(DataFileSaves, SavesGoOnWhileFoldersAndSocketsAppearAtTheTemporaryName)
{
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);
    velmora::testing::TempDir dir;
    auto target = dir.path() / "history.json";
    auto temporary = dir.path() / ".history.json.tmp";
    const std::array<std::string, 2> contents { std::string(30'000, 'a'), std::string(10'000, 'b') };
    ASSERT_TRUE(platform::write_file_atomically(target, contents[0]));

    std::atomic<int> writers_left { 2 };
    std::atomic<int> saves_done { 0 };
    std::mutex errors_guard;
    std::vector<std::string> errors;
    auto writer = [&](int which) {
        for (int i = 0; i < 150; ++i) {
            if (auto saved = platform::write_file_atomically(target, contents[static_cast<size_t>(which)]); !saved) {
                std::lock_guard lock(errors_guard);
                errors.push_back(saved.error().code.message() + " at " + saved.error().path.filename().string());
            }
            ++saves_done;
        }
        --writers_left;
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    std::thread planter([&] {
        int seen = 0;
        for (unsigned i = 0; writers_left > 0; ++i) {
            while (writers_left > 0 && saves_done == seen)
                std::this_thread::yield();
            seen = saves_done;
            if (i % 2 == 0)
                ::mkdir(temporary.c_str(), 0755);
            else
                make_socket_at(temporary);
        }
    });
    first.join();
    second.join();
    planter.join();
    EXPECT_TRUE(errors.empty()) << errors.size() << " saves failed, the first with " << errors.front();
    auto read = platform::read_file(target);
    EXPECT_TRUE(read && (*read == contents[0] || *read == contents[1]));
    if (::rmdir(temporary.c_str()) != 0)
        ::unlink(temporary.c_str());
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The temporary is a file this save has just created with O_EXCL, so what it
// must be is a regular file with no other name; who the file system says owns
// it does not matter (file systems that map owners report another).
TEST(DataFileSaves, TheFreshTemporaryMustBeARegularFileWithOneLinkWhoeverIsReportedAsItsOwner)
{
    struct Case {
        const char* what;
        // Changes the temporary, or what the save learns of it.
        void (*meddle)(const std::filesystem::path& temporary, const std::filesystem::path& outside, struct stat& seen);
        // The save's error, or 0 when it succeeds.
        int error;
    };
    const Case cases[] = {
        { "another owner reported", [](auto const&, auto const&, struct stat& seen) { seen.st_uid = ::geteuid() + 1; }, 0 },
        { "a second name made outside the folder",
            [](auto const& temporary, auto const& outside, struct stat& seen) {
                ASSERT_EQ(::link(temporary.c_str(), (outside / "second-name").c_str()), 0) << std::strerror(errno);
                ASSERT_EQ(::stat(temporary.c_str(), &seen), 0);
            },
            EPERM },
        { "not a regular file reported", [](auto const&, auto const&, struct stat& seen) { seen.st_mode = S_IFIFO | 0644; }, EPERM },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DataAndOutside folders;
        auto const& folder = folders.folder;
        auto const& outside = folders.outside;
        auto target = folder / "settings.json";
        ASSERT_TRUE(platform::write_file_atomically(target, "{\"old\": true}"));

        auto saved = [&] {
            platform::testing::ScopedTemporaryCheckHook hook(
                [&](auto const& temporary, struct stat& seen) { c.meddle(temporary, outside, seen); });
            return platform::write_file_atomically(target, "{\"new\": true}");
        }();

        EXPECT_EQ(saved ? 0 : saved.error().code.value(), c.error) << (saved ? "saved" : saved.error().code.message());
        EXPECT_EQ(platform::read_file(target).value_or(""), c.error == 0 ? "{\"new\": true}" : "{\"old\": true}");
        EXPECT_TRUE(leftovers(folder).empty());
        for (auto const& [name, content] : contents_under(outside))
            EXPECT_EQ(content, "") << "nothing is written through " << name;
    }
}

// Another local user may open and lock everything in the data folder that it
// can: the folder itself, the data files, a temporary left by a crash. None of
// that stops a save, since the lock file opens for this user alone.
TEST(DataFileSaves, NoLockAnotherUserCanTakeHoldsUpASave)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    velmora::testing::TempDir dir;
    if (locks_refused_in(dir.path()))
        GTEST_SKIP() << "where nothing can be locked, no one can hold a lock either";
    auto folder = dir.path() / "data";
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(velmora::save_settings_file(folder, saved_settings(0)));
    std::ofstream(folder / ".settings.json.tmp") << "left by a crash";
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (!is_lock_file_name(entry.path().filename().string()))
            std::filesystem::permissions(entry.path(), std::filesystem::perms(0644));
    }

    // Gathered before the fork: the child only makes system calls.
    std::vector<std::string> names { folder.string(), dir.path().string() };
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().string());
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        unsigned char locks = 0;
        for (auto const& name : names) {
            for (int access : { O_RDWR, O_RDONLY }) {
                int whole = ::open(name.c_str(), access | O_NONBLOCK | O_NOCTTY);
                if (whole < 0)
                    continue;
                if (::flock(whole, LOCK_EX | LOCK_NB) == 0 || ::flock(whole, LOCK_SH | LOCK_NB) == 0)
                    ++locks;
                struct flock range { };
                range.l_type = access == O_RDWR ? F_WRLCK : F_RDLCK;
                range.l_whence = SEEK_SET;
                if (::fcntl(whole, F_SETLK, &range) == 0)
                    ++locks;
                int other = ::open(name.c_str(), access | O_NONBLOCK | O_NOCTTY);
                if (other >= 0 && ::fcntl(other, F_OFD_SETLK, &range) == 0)
                    ++locks;
            }
        }
        if (::write(ready[1], &locks, 1) != 1)
            ::_exit(4);
        char byte;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) { }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    unsigned char locks = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &locks, 1)) < 0 && errno == EINTR) { }
    ::close(ready[0]);

    EXPECT_EQ(n, 1) << "the other user's process ended early";
    EXPECT_GE(locks, 4) << "it holds locks on the folder and on files in it";
    auto saved = velmora::save_settings_file(folder, saved_settings(1));
    EXPECT_TRUE(saved) << (saved ? "" : velmora::error_display(saved.error()));
    EXPECT_EQ(velmora::load_settings(folder), saved_settings(1));

    ::close(hold[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Run with the saves under the preloaded NFS lock rules (tests/support/
// nfs_locks.c): saves that pass where the rules did not load would show nothing.
TEST(DataFileSaves, NfsLockRulesAreInForceWhenAsked)
{
    if (!std::getenv("VELMORA_EXPECT_NFS_LOCKS"))
        GTEST_SKIP() << "runs under the preloaded NFS lock rules only";
    velmora::testing::TempDir dir;
    auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    int read_only = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int read_write = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    ASSERT_GE(read_write, 0);
    if (std::getenv("VELMORA_LOCK_REFUSALS")) {
        // Every lock taken is refused, with each of the answers in turn.
        std::vector<int> answers;
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            EXPECT_EQ(::flock(read_write, LOCK_EX | LOCK_NB), -1);
            answers.push_back(errno);
        }
        std::sort(answers.begin(), answers.end());
        std::vector<int> expected { ENOLCK, ENOSYS, EOPNOTSUPP };
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(answers, expected);
        struct flock range { };
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        errno = 0;
        EXPECT_EQ(::fcntl(read_write, F_OFD_SETLK, &range), -1);
        EXPECT_TRUE(errno == ENOLCK || errno == ENOSYS || errno == EOPNOTSUPP) << std::strerror(errno);
        ::close(read_only);
        ::close(read_write);
        return;
    }
    errno = 0;
    EXPECT_EQ(::flock(read_only, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EBADF);
    struct flock range { };
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    errno = 0;
    EXPECT_EQ(::fcntl(read_only, F_OFD_SETLK, &range), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(::flock(read_only, LOCK_SH | LOCK_NB), 0);
    ::flock(read_only, LOCK_UN);
    EXPECT_EQ(::flock(read_write, LOCK_EX | LOCK_NB), 0);
    ::close(read_only);
    ::close(read_write);
}

namespace {

// What the unlocked-write handler is told while a recorder is in scope.
class UnlockedWriteRecorder {
public:
    UnlockedWriteRecorder()
        : m_previous(platform::set_unlocked_write_handler(record))
    {
        std::lock_guard lock(mutex());
        told().clear();
    }
    ~UnlockedWriteRecorder() { platform::set_unlocked_write_handler(m_previous); }
    UnlockedWriteRecorder(const UnlockedWriteRecorder&) = delete;
    UnlockedWriteRecorder& operator=(const UnlockedWriteRecorder&) = delete;

    std::vector<std::pair<std::filesystem::path, int>> seen() const
    {
        std::lock_guard lock(mutex());
        return told();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<std::filesystem::path, int>>& told()
    {
        static std::vector<std::pair<std::filesystem::path, int>> t;
        return t;
    }
    static void record(const std::filesystem::path& target, std::error_code refusal)
    {
        std::lock_guard lock(mutex());
        told().emplace_back(target, refusal.value());
    }

    platform::UnlockedWriteHandler m_previous;
};

}

// Where the file system cannot lock at all, a save goes on without the turn,
// says so to the unlocked-write handler, and still leaves one whole file, even
// with another writer saving the same file at the same moment. An answer that
// says another writer holds the lock, or a plain error, keeps its meaning.
TEST(DataFileSaves, WhereNothingCanBeLockedASaveGoesOnWithoutTheTurn)
{
    struct Case {
        const char* what;
        int answer; // flock's
        int error;  // the save's, or 0 when it goes on
    };
    const Case cases[] = {
        { "no locks available (NFS without its lock service)", ENOLCK, 0 },
        { "locks not implemented (a FUSE file system)", ENOSYS, 0 },
        { "locks not supported", EOPNOTSUPP, 0 },
        { "held by another writer", EWOULDBLOCK, EWOULDBLOCK },
        { "a descriptor the lock refuses", EBADF, EBADF },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::testing::TempDir dir;
        auto target = dir.path() / "history.json";
        ASSERT_TRUE(platform::write_file_atomically(target, "old"));
        UnlockedWriteRecorder recorder;
        platform::testing::ScopedLockAnswerHook answer([&](auto const&) { return c.answer; });

        auto saved = platform::write_file_atomically(target, "new");
        EXPECT_EQ(saved ? 0 : saved.error().code.value(), c.error) << (saved ? "saved" : saved.error().code.message());
        EXPECT_EQ(platform::read_file(target).value_or(""), c.error == 0 ? "new" : "old");
        EXPECT_TRUE(leftovers(dir.path()).empty());
        std::vector<std::pair<std::filesystem::path, int>> told;
        if (c.error == 0)
            told.emplace_back(target, c.answer);
        EXPECT_EQ(recorder.seen(), told);
        if (c.error != 0)
            continue;

        // Two writers at once, neither waiting for the other.
        const std::array<std::string, 2> contents { std::string(60'000, 'a'), std::string(20'000, 'b') };
        std::atomic<int> writers_left { 2 };
        std::atomic<int> failed_saves { 0 };
        auto writer = [&](size_t which) {
            for (int i = 0; i < 50; ++i) {
                if (!platform::write_file_atomically(target, contents[which]))
                    ++failed_saves;
            }
            --writers_left;
        };
        std::thread first(writer, 0);
        std::thread second(writer, 1);
        int torn_reads = 0;
        while (writers_left > 0) {
            if (auto read = platform::read_file(target); !read || (*read != "new" && *read != contents[0] && *read != contents[1]))
                ++torn_reads;
        }
        first.join();
        second.join();
        EXPECT_EQ(failed_saves, 0);
        EXPECT_EQ(torn_reads, 0);
        EXPECT_TRUE(leftovers(dir.path()).empty());
        EXPECT_EQ(recorder.seen().size(), 101u) << "every save without the turn is told";
    }
}

// Without the turn each save writes a temporary of its own, which a crash
// leaves behind. The next save removes those whose writer has ended on this
// host, and keeps any that a writer still running may be writing, or that a
// writer on another host, which cannot be asked, made.
TEST(DataFileSaves, WithoutTheTurnATemporaryLeftBehindIsRemovedOnceItsWriterHasEnded)
{
    velmora::testing::TempDir dir;
    auto target = dir.path() / "settings.json";
    ASSERT_TRUE(platform::write_file_atomically(target, "old"));
    pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0)
        ::_exit(0);
    while (::waitpid(ended, nullptr, 0) < 0 && errno == EINTR) { }
    char host_buffer[256] {};
    ASSERT_EQ(::gethostname(host_buffer, sizeof host_buffer - 1), 0);
    std::string host = host_buffer;
    // Numbered past any write of this process, whose own temporary it would otherwise be.
    auto left_by = [&](pid_t pid, const std::string& on) {
        return dir.path() / (".settings.json.tmp." + std::to_string(pid) + ".999999." + on);
    };
    struct Left {
        const char* what;
        std::filesystem::path name;
        bool removed;
    };
    const Left lefts[] = {
        { "a writer that ended", left_by(ended, host), true },
        { "a writer still running", left_by(::getppid(), host), false },
        { "a writer of this very process", left_by(::getpid(), host), false },
        { "a writer on another host", left_by(ended, host + "-elsewhere"), false },
    };
    for (auto const& left : lefts)
        std::ofstream(left.name) << "half a save";

    platform::testing::ScopedLockAnswerHook answer([](auto const&) { return ENOLCK; });
    auto saved = platform::write_file_atomically(target, "new");
    EXPECT_TRUE(saved) << saved.error().code.message();
    EXPECT_EQ(platform::read_file(target).value_or(""), "new");
    for (auto const& left : lefts)
        EXPECT_EQ(std::filesystem::exists(left.name), !left.removed) << left.what;
    EXPECT_EQ(leftovers(dir.path()).size(), 3u) << "only the three kept";
}

namespace {

// A process holding a write lease on a file, as Samba does for its clients,
// that gives the lease up as soon as the kernel asks it to.
class LeaseHolder {
public:
    explicit LeaseHolder(const std::filesystem::path& file)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            // The break is asked for with SIGIO, which would end the process: taken by sigwaitinfo instead.
            sigset_t asked;
            ::sigemptyset(&asked);
            ::sigaddset(&asked, SIGIO);
            ::sigprocmask(SIG_BLOCK, &asked, nullptr);
            int fd = ::open(file.c_str(), O_RDONLY);
            char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1 || held != 'y')
                ::_exit(1);
            siginfo_t info;
            while (::sigwaitinfo(&asked, &info) < 0 && errno == EINTR) { }
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 'n';
        while (m_pid > 0 && ::read(ready[0], &held, 1) < 0 && errno == EINTR) { }
        ::close(ready[0]);
        m_held = held == 'y';
    }
    ~LeaseHolder()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    bool held() const { return m_held; }

private:
    pid_t m_pid { -1 };
    bool m_held { false };
};

}

// A data file under another process's lease is read once the lease is broken,
// never taken for unreadable: the defaults or an empty history would be saved
// over the user's data next.
TEST(DataFileReads, AFileUnderALeaseIsReadOnceItsHolderLetsGo)
{
    struct Case {
        std::string_view name;
        void (*save)(const std::filesystem::path& folder);
        // True when loading the folder gives what was saved.
        bool (*loads_saved)(const std::filesystem::path& folder);
    };
    const Case cases[] = {
        { velmora::SETTINGS_FILE_NAME, [](auto const& folder) { ASSERT_TRUE(velmora::save_settings_file(folder, saved_settings(1))); },
            [](auto const& folder) { return velmora::load_settings(folder) == saved_settings(1); } },
        { velmora::HISTORY_FILE_NAME,
            [](auto const& folder) { ASSERT_TRUE(velmora::HistoryStore(folder / velmora::HISTORY_FILE_NAME, saved_history(1)).save()); },
            [](auto const& folder) { return velmora::load_history(folder) == saved_history(1); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        velmora::testing::TempDir dir;
        auto file = dir.path() / c.name;
        c.save(dir.path());
        auto saved = platform::read_file(file);
        ASSERT_TRUE(saved);
        {
            LeaseHolder holder(file);
            if (!holder.held())
                GTEST_SKIP() << "this file system grants no leases";
            auto read = platform::read_file(file);
            EXPECT_TRUE(read) << read.error().message();
            EXPECT_TRUE(read && *read == *saved);
        }
        LeaseHolder holder(file);
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(c.loads_saved(dir.path()));
    }
}

// A file under a lease is looked up again and then opened through the file
// found, never by its name, so a FIFO put at the name meanwhile is never waited
// on: put there before the lookup, it is refused at once; put there after it,
// the file found is read.
TEST(DataFileReads, AFifoSwappedInWhileALeaseIsBrokenIsNeverWaitedOn)
{
    using platform::testing::LeaseStep;
    struct Case {
        const char* what;
        LeaseStep at;
        bool reads_the_file;
    };
    const Case cases[] = {
        { "before the name is looked up again", LeaseStep::Lookup, false },
        { "after the file was found and checked", LeaseStep::Reopen, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::testing::TempDir dir;
        auto file = dir.path() / velmora::SETTINGS_FILE_NAME;
        const std::string content = velmora::write_settings_indented(saved_settings(1));
        std::ofstream(file) << content;
        LeaseHolder holder(file);
        if (!holder.held())
            GTEST_SKIP() << "this file system grants no leases";
        bool swapped = false;
        platform::testing::ScopedLeaseStepHook hook([&](auto const& path, LeaseStep step) {
            if (step != c.at || swapped)
                return;
            swapped = ::rename(path.c_str(), (dir.path() / "moved").c_str()) == 0 && ::mkfifo(path.c_str(), 0644) == 0;
        });

        auto read = std::async(std::launch::async, [&] { return platform::read_file(file); });
        // A generous bound that only a read stuck for good exceeds; one that is
        // stuck is then let go, so the test ends and reports it.
        bool returned = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the read is waiting on the FIFO";
        if (!returned) {
            int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            read.wait();
            if (writer >= 0)
                ::close(writer);
        }
        auto result = read.get();
        EXPECT_TRUE(swapped);
        if (c.reads_the_file) {
            EXPECT_TRUE(result && *result == content) << (result ? "other bytes" : result.error().message());
        } else {
            EXPECT_FALSE(result);
            EXPECT_EQ(result ? 0 : result.error().value(), EINVAL);
        }
    }
}

// Only a regular file is read. A FIFO whose writer has written valid settings
// and gone still holds them for the next reader, yet they are not the user's
// settings file.
TEST(DataFileReads, AFifoIsNotReadEvenWithDataWaitingInIt)
{
    velmora::testing::TempDir dir;
    auto file = dir.path() / velmora::SETTINGS_FILE_NAME;
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    // A reader of our own keeps what was written in the FIFO once its writer is gone.
    int keeper = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto text = velmora::write_settings_indented(saved_settings(1));
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);

    EXPECT_EQ(velmora::load_settings(dir.path()), velmora::default_settings());
    auto read = platform::read_file(file);
    EXPECT_FALSE(read) << "read " << read.value_or("").size() << " bytes";
    ::close(keeper);
}
