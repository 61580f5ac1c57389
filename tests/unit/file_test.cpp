#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "data_folder.hpp"
#include "history.hpp"
#include "platform/file.hpp"
#include "platform/testing/file_seams.hpp"
#include "support/saved_contents.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using velmora::testing::saved_history;
using velmora::testing::saved_settings;

namespace {

// A helper program run to its end: its wait status and standard output.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs the program with the arguments and reads its output until it ends,
// within a bound that only a hang exceeds; a program that hangs is killed.
Ran run_to_end(std::vector<std::string> arguments)
{
    Ran ran;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return ran;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    bool spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (spawned) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        struct pollfd ready { pipe_ends[0], POLLIN, 0 };
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        ran.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipe_ends[0]);
    if (spawned) {
        while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) { }
    }
    return ran;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Where a save_loop process runs: beside the test, or in a PID namespace of
// its own, as in a container that shares the home folder, where process
// numbers name other processes than outside it.
enum class PidNamespace { Shared, Own };

constexpr const char* UNSHARE = "/usr/bin/unshare";

// True where this test may start a process in a PID namespace of its own.
bool own_pid_namespaces_allowed()
{
    auto ran = run_to_end({ UNSHARE, "--pid", "--fork", "--kill-child", "/bin/true" });
    return WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
}

// A save_loop process saving into a folder, killed when the test says so.
class SaveLoop {
public:
    explicit SaveLoop(const std::filesystem::path& folder, PidNamespace where = PidNamespace::Shared)
    {
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return;
        m_output = pipe_ends[0];
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        std::vector<std::string> arguments;
        if (where == PidNamespace::Own)
            arguments = { UNSHARE, "--pid", "--fork", "--kill-child" };
        arguments.push_back(VELMORA_SAVE_LOOP);
        arguments.push_back(folder.string());
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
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

    // Kills the process and returns its wait status once save_loop has ended
    // too: in a namespace of its own it runs under unshare, which hands the
    // kill on as it dies. Until then it holds the output open.
    int kill()
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
        char buffer[64];
        for (ssize_t n = 1; n != 0;) {
            n = ::read(m_output, buffer, sizeof buffer);
            if (n < 0 && errno != EINTR)
                break;
        }
        return status;
    }

private:
    pid_t m_pid { -1 };
    int m_output { -1 };
};

bool is_lock_file_name(const std::string& name) { return name.starts_with(".") && name.ends_with(".lock"); }

// The folder's entries other than the data files and their lock files, which
// stay for good, in name order.
std::vector<std::string> leftovers(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name != velmora::SETTINGS_FILE_NAME && name != velmora::HISTORY_FILE_NAME && !is_lock_file_name(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t count_naming(const std::vector<std::string>& names, std::string_view data_file)
{
    auto naming = [&](auto const& name) { return name.find(data_file) != std::string::npos; };
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), naming));
}

// True where a lock held through one open file keeps out another, as locks
// should; false where nothing can be locked or where every lock is granted at
// once, as the preloaded rules make it when asked (tests/support/nfs_locks.c).
bool locks_exclude()
{
    velmora::testing::TempDir dir;
    auto probe = dir.path() / "lock-probe";
    int first = ::open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int second = ::open(probe.c_str(), O_RDWR | O_CLOEXEC);
    bool exclude = first >= 0 && second >= 0 && ::flock(first, LOCK_EX | LOCK_NB) == 0 && ::flock(second, LOCK_EX | LOCK_NB) != 0
        && errno == EWOULDBLOCK;
    for (int fd : { first, second }) {
        if (fd >= 0)
            ::close(fd);
    }
    return exclude;
}

// Sets the last change of what stands at the name, link or not, that long ago.
bool age(const std::filesystem::path& name, std::chrono::seconds ago)
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= ago.count();
    const struct timespec times[2] { now, now };
    return ::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Older than any save takes: what the next save removes.
constexpr auto LONG_AGO = platform::LEFTOVER_TEMPORARY_AGE + std::chrono::minutes(10);

}

// Two instances save both files into one folder over and over and are killed
// at random moments. Wherever a kill lands, each file holds one of the two
// contents, and each instance leaves at most its own temporary of each file,
// whether or not the two take turns. The next save keeps those while they
// could be a live writer's, and removes them once they are old. The second
// runs in a PID namespace of its own where the machine allows it, so that a
// process number either sees names another process than the one that made a
// temporary: no save of one may take the other's temporary for a leftover.
// Only where the kills land depends on timing, not what is checked.
TEST(DataFileSaves, KillsDuringSavesLeaveOldOrNewContentAndOneTemporaryPerInstanceAtMost)
{
    velmora::testing::TempDir dir;
    constexpr size_t INSTANCES = 2;
    const auto second_namespace = own_pid_namespaces_allowed() ? PidNamespace::Own : PidNamespace::Shared;
    SCOPED_TRACE(second_namespace == PidNamespace::Own ? "the second in a PID namespace of its own" : "both in this PID namespace");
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
        SaveLoop second(dir.path(), second_namespace);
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
        EXPECT_LE(count_naming(left, velmora::SETTINGS_FILE_NAME), INSTANCES);
        EXPECT_LE(count_naming(left, velmora::HISTORY_FILE_NAME), INSTANCES);
        EXPECT_EQ(count_naming(left, velmora::SETTINGS_FILE_NAME) + count_naming(left, velmora::HISTORY_FILE_NAME), left.size())
            << "only temporaries of the two files";
        if (!left.empty())
            ++rounds_leaving_a_temporary;

        ASSERT_TRUE(velmora::save_settings_file(dir.path(), settings[0]));
        ASSERT_TRUE(next_history.save());
        EXPECT_EQ(leftovers(dir.path()), left) << "a fresh temporary may be a live writer's";
        for (auto const& name : left)
            ASSERT_TRUE(age(dir.path() / name, LONG_AGO)) << name;
        ASSERT_TRUE(velmora::save_settings_file(dir.path(), settings[0]));
        ASSERT_TRUE(next_history.save());
        EXPECT_TRUE(leftovers(dir.path()).empty()) << "old temporaries are removed by the next save";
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

// Two writers in one process hold separate open files, so they take turns
// just as two instances do, where locks keep anyone out. Meanwhile a FIFO
// appears at every other name a writer is about to make its temporary at: the
// writer leaves it and takes the next name. Every save succeeds, and a reader
// never finds the target torn or one writer's bytes in the other's file,
// whether or not the turn keeps the other writer out.
TEST(DataFileSaves, TwoThreadsSavingOneFileNeverTearIt)
{
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);
    velmora::testing::TempDir dir;
    auto target = dir.path() / "history.json";
    const std::array<std::string, 2> contents { std::string(60'000, 'a'), std::string(20'000, 'b') };
    ASSERT_TRUE(platform::write_file_atomically(target, contents[0]));

    std::mutex planted_guard;
    std::vector<std::string> planted;
    platform::testing::ScopedTemporaryNameHook meddler([&](auto const& candidate) {
        thread_local bool plant = false;
        if ((plant = !plant) && ::mkfifo(candidate.c_str(), 0644) == 0) {
            std::lock_guard lock(planted_guard);
            planted.push_back(candidate.filename().string());
        }
    });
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
    int torn_reads = 0;
    while (writers_left > 0) {
        // A FIFO renamed onto the target would be an error here, not a wait.
        if (auto read = platform::read_file(target); !read || (*read != contents[0] && *read != contents[1]))
            ++torn_reads;
    }
    first.join();
    second.join();
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(torn_reads, 0);
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(planted.size(), 200u);
    EXPECT_EQ(leftovers(dir.path()), planted) << "the FIFOs stay where they stood, and nothing else is left";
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

// Leaves a socket file at the free name, as a server that ended would. A
// socket's path has room for about a hundred bytes, less than a temporary's
// name in a deep folder on a host with a long name: it is bound at a short
// name, through the folder's descriptor, and then renamed.
bool make_socket_at(const std::filesystem::path& name)
{
    static std::atomic<unsigned> sockets { 0 };
    int folder = ::open(name.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    auto short_name = ".socket-" + std::to_string(sockets++);
    auto text = "/proc/self/fd/" + std::to_string(folder) + "/" + short_name;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    bool bound = false;
    if (text.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    bool placed = bound && ::renameat2(folder, short_name.c_str(), folder, name.filename().c_str(), RENAME_NOREPLACE) == 0;
    if (bound && !placed)
        ::unlinkat(folder, short_name.c_str(), 0);
    ::close(folder);
    return placed;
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

// The names a case of the save table may put something at, besides the one
// it is given.
struct SaveNames {
    std::filesystem::path lock;
    std::filesystem::path outside_file;
};

// What the unlocked-write handler was told of one write.
struct Told {
    std::filesystem::path target;
    platform::MissingTurn::Kind kind;
    int error;
    std::filesystem::path lock;
    bool operator==(const Told&) const = default;
    friend void PrintTo(const Told& told, std::ostream* out)
    {
        *out << told.target << " kind " << static_cast<int>(told.kind) << " " << std::strerror(told.error) << " at " << told.lock;
    }
};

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

    std::vector<Told> seen() const
    {
        std::lock_guard lock(mutex());
        return told();
    }
    // What was told, less that the file system cannot lock: the preloaded
    // rules may make it so for every save.
    std::vector<Told> seen_but_no_locks() const
    {
        auto seen = this->seen();
        std::erase_if(seen, [](auto const& told) { return told.kind == platform::MissingTurn::Kind::NoLocks; });
        return seen;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Told>& told()
    {
        static std::vector<Told> t;
        return t;
    }
    static void record(const std::filesystem::path& target, const platform::MissingTurn& missing)
    {
        std::lock_guard lock(mutex());
        told().push_back({ target, missing.kind, missing.code.value(), missing.lock });
    }

    platform::UnlockedWriteHandler m_previous;
};

// What the durability handler was told of one write: no kind when its rename
// was flushed.
struct ToldDurability {
    std::filesystem::path target;
    std::optional<platform::UnflushedRename::Kind> kind;
    int error = 0;
    std::filesystem::path folder;
    bool operator==(const ToldDurability&) const = default;
    friend void PrintTo(const ToldDurability& told, std::ostream* out)
    {
        *out << told.target;
        if (told.kind)
            *out << " kind " << static_cast<int>(*told.kind) << " " << std::strerror(told.error) << " in " << told.folder;
        else
            *out << " flushed";
    }
};

// What the durability handler is told while a recorder is in scope.
class DurabilityRecorder {
public:
    DurabilityRecorder()
        : m_previous(platform::set_durability_handler(record))
    {
        std::lock_guard lock(mutex());
        told().clear();
    }
    ~DurabilityRecorder() { platform::set_durability_handler(m_previous); }
    DurabilityRecorder(const DurabilityRecorder&) = delete;
    DurabilityRecorder& operator=(const DurabilityRecorder&) = delete;

    std::vector<ToldDurability> seen() const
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
    static std::vector<ToldDurability>& told()
    {
        static std::vector<ToldDurability> t;
        return t;
    }
    static void record(const std::filesystem::path& target, const std::optional<platform::UnflushedRename>& unflushed)
    {
        std::lock_guard lock(mutex());
        if (unflushed)
            told().push_back({ target, unflushed->kind, unflushed->code.value(), unflushed->folder });
        else
            told().push_back({ target, std::nullopt, 0, {} });
    }

    platform::DurabilityHandler m_previous;
};

}

// Whatever stands at a name a save is about to make its temporary at, at an
// older version's temporary's name or at the lock file's name, a save never
// writes through it into another file, never hangs and never removes it. A
// name that is taken is someone else's: the save takes the next one. Anything
// but a regular file at the lock's name makes the save go on without its turn,
// and the unlocked-write handler is told. A live writer holding the lock makes
// the save fail soon, and a failed save leaves the old content in place.
TEST(DataFileSaves, WhateverStandsAtATemporaryOrLockNameIsLeftThereNeitherWrittenNorWaitedOn)
{
    enum class At {
        Candidate,        // the first name the save is about to make its temporary at
        OlderTemporary,   // ".NAME.tmp", an older version's one temporary
        Lock,
    };
    struct Case {
        const char* what;
        At at;
        // Puts the thing at the name; answers a descriptor to keep open while
        // the save runs, -1 for none, or -2 when it could not.
        int (*place)(const std::filesystem::path& name, const SaveNames&);
        // The save's error, or 0 when it succeeds.
        int error;
        // The save goes on without the turn, since the lock's name is taken.
        bool without_turn = false;
        // Another writer holds the lock, which no one can where locks keep no one out.
        bool held_lock = false;
    };
    auto fifo = [](auto const& name, auto const&) { return ::mkfifo(name.c_str(), 0644) == 0 ? -1 : -2; };
    auto socket = [](auto const& name, auto const&) { return make_socket_at(name) ? -1 : -2; };
    auto empty_directory = [](auto const& name, auto const&) { return ::mkdir(name.c_str(), 0755) == 0 ? -1 : -2; };
    auto directory_with_a_file = [](auto const& name, auto const&) {
        if (::mkdir(name.c_str(), 0755) != 0)
            return -2;
        std::ofstream(name / "inside") << "kept";
        return -1;
    };
    auto hard_link_outside = [](auto const& name, auto const& n) { return ::link(n.outside_file.c_str(), name.c_str()) == 0 ? -1 : -2; };
    auto symbolic_link_outside = [](auto const& name, auto const& n) { return ::symlink(n.outside_file.c_str(), name.c_str()) == 0 ? -1 : -2; };
    const Case cases[] = {
        { "a hard link to a file outside the folder", At::Candidate, hard_link_outside, 0 },
        { "a symbolic link to a file outside the folder", At::Candidate, symbolic_link_outside, 0 },
        { "a FIFO", At::Candidate, fifo, 0 },
        { "a socket", At::Candidate, socket, 0 },
        { "an empty directory", At::Candidate, empty_directory, 0 },
        { "a directory that holds a file", At::Candidate, directory_with_a_file, 0 },
        { "an older version's temporary that is a symbolic link to a file outside the folder", At::OlderTemporary, symbolic_link_outside, 0 },
        { "another writer holding the lock file", At::Lock, [](auto const& name, auto const&) { return hold_lock_on(name); }, EWOULDBLOCK, false,
            true },
        // A live writer's temporary given a second name is neither a foreign
        // link to remove nor a leftover, whatever version the writer is.
        { "another writer holding the lock, with an older version's temporary that also has a name outside the folder", At::OlderTemporary,
            [](auto const& name, auto const& n) {
                int fd = hold_lock_on(n.lock);
                int temporary = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                bool linked = temporary >= 0 && ::link(name.c_str(), (n.outside_file.parent_path() / "second-name").c_str()) == 0;
                if (temporary >= 0)
                    ::close(temporary);
                if (fd >= 0 && !linked) {
                    ::close(fd);
                    return -2;
                }
                return fd;
            },
            EWOULDBLOCK, false, true },
        { "a symbolic link to a file outside the folder at the lock's name", At::Lock, symbolic_link_outside, 0, true },
        { "a symbolic link to nothing at the lock's name", At::Lock,
            [](auto const& name, auto const& n) { return ::symlink((n.outside_file.parent_path() / "missing").c_str(), name.c_str()) == 0 ? -1 : -2; },
            0, true },
        // A regular file, which no writer would know from one made by another writer.
        { "a hard link to a file outside the folder at the lock's name", At::Lock, hard_link_outside, 0 },
        { "a FIFO at the lock's name", At::Lock, fifo, 0, true },
        { "a socket at the lock's name", At::Lock, socket, 0, true },
        { "an empty directory at the lock's name", At::Lock, empty_directory, 0, true },
        { "a directory that holds a file at the lock's name", At::Lock, directory_with_a_file, 0, true },
    };
    const bool locks_keep_others_out = locks_exclude();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.held_lock && !locks_keep_others_out)
            continue;
        DataAndOutside folders;
        auto const& folder = folders.folder;
        auto const& outside = folders.outside;
        std::ofstream(outside / "file") << "outside content\n";
        auto target = folder / "settings.json";
        auto lock = folder / ".settings.json.lock";
        ASSERT_TRUE(platform::write_file_atomically(target, "{\"old\": true}"));
        // A thing at the lock's name stands where a save would find it: before the first.
        if (c.at == At::Lock) {
            ASSERT_EQ(::unlink(lock.c_str()), 0);
        }

        std::filesystem::path placed_at;
        int held = -1;
        struct stat placed {};
        bool held_inside = false;
        auto place = [&](const std::filesystem::path& name) {
            placed_at = name;
            held = c.place(name, { lock, outside / "file" });
            if (held != -2 && ::lstat(name.c_str(), &placed) == 0)
                held_inside = S_ISDIR(placed.st_mode) && std::filesystem::exists(name / "inside");
        };
        if (c.at != At::Candidate) {
            place(c.at == At::Lock ? lock : folder / ".settings.json.tmp");
            ASSERT_NE(held, -2) << std::strerror(errno);
        }
        platform::testing::ScopedTemporaryNameHook plant([&](auto const& candidate) {
            if (c.at == At::Candidate && placed_at.empty())
                place(candidate);
        });
        auto outside_before = contents_under(outside);
        UnlockedWriteRecorder recorder;

        // A generous bound that only a save stuck for good exceeds; one that
        // is stuck is then let go, so the test ends and reports it.
        auto save = std::async(std::launch::async, [&] { return platform::write_file_atomically(target, "{\"new\": true}"); });
        bool returned = save.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the save is still waiting";
        if (!returned) {
            if (held >= 0)
                ::close(std::exchange(held, -1));
            int reader = ::open(placed_at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            save.wait();
            if (reader >= 0)
                ::close(reader);
        }
        auto saved = save.get();
        ASSERT_FALSE(placed_at.empty()) << "the save made no temporary";
        ASSERT_NE(held, -2) << std::strerror(errno);

        EXPECT_EQ(contents_under(outside), outside_before);
        struct stat now;
        ASSERT_EQ(::lstat(target.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_nlink, 1u) << "the target is a name of no other file";
        EXPECT_EQ(saved ? 0 : saved.error().code.value(), c.error) << (saved ? "saved" : saved.error().code.message());
        EXPECT_EQ(platform::read_file(target).value_or(""), c.error == 0 ? "{\"new\": true}" : "{\"old\": true}");
        std::vector<Told> told;
        if (c.without_turn)
            told.push_back({ target, platform::MissingTurn::Kind::LockNameTaken, EEXIST, lock });
        EXPECT_EQ(recorder.seen_but_no_locks(), told);
        struct stat standing;
        ASSERT_EQ(::lstat(placed_at.c_str(), &standing), 0) << "what stood at the name stays";
        EXPECT_EQ(standing.st_ino, placed.st_ino);
        EXPECT_EQ(standing.st_mode & S_IFMT, placed.st_mode & S_IFMT);
        if (S_ISDIR(placed.st_mode)) {
            EXPECT_EQ(std::filesystem::exists(placed_at / "inside"), held_inside);
        }
        // Nothing but what was put there: the save's own temporary is gone.
        std::vector<std::string> left;
        if (c.at != At::Lock)
            left.push_back(placed_at.filename().string());
        EXPECT_EQ(leftovers(folder), left);

        // Once its writer is gone, the next save goes on, and a temporary that
        // is still fresh stays where it is.
        if (held >= 0) {
            ::close(held);
            EXPECT_TRUE(platform::write_file_atomically(target, "{\"new\": true}"));
            EXPECT_EQ(platform::read_file(target).value_or(""), "{\"new\": true}");
            EXPECT_EQ(leftovers(folder), left);
            EXPECT_EQ(contents_under(outside), outside_before);
        }
    }
}

namespace {

// The writer a thread of a test stands for, as a hook inside the write sees it.
thread_local int current_writer = -1;

}

// Writers that find something other than a regular file at the lock's name
// leave it there, however many find it at once: one that removed it by name
// could remove the lock file another had just made and locked there. They all
// go on without the turn, and the file is always one writer's whole file. With
// the name free, they make one lock file between them and take turns: where
// locks keep anyone out, no two writers are ever inside a write together, and
// the file holds the bytes of the last save.
TEST(DataFileSaves, NoTwoWritersHoldTheTurnWhateverStandsAtTheLockName)
{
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
    const bool locks_keep_others_out = locks_exclude();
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
        ASSERT_TRUE(platform::write_file_atomically(target, "old"));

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

            for (auto const& result : results)
                EXPECT_TRUE(result) << result.error().code.message() << " at " << result.error().path;
            auto read = platform::read_file(target);
            if (!something_placed && locks_keep_others_out) {
                EXPECT_LE(most_inside, 1) << "two writers wrote at once";
                ASSERT_EQ(came_in.size(), static_cast<size_t>(WRITERS));
                auto const& last = contents[static_cast<size_t>(came_in.back())];
                EXPECT_TRUE(read && *read == last) << "the file holds " << (read ? read->size() : 0) << " bytes, not the last save's "
                                                   << last.size();
            } else {
                EXPECT_TRUE(read && std::find(contents.begin(), contents.end(), *read) != contents.end())
                    << "the file holds " << (read ? read->size() : 0) << " bytes, no one writer's whole file";
            }
            if (something_placed) {
                struct stat standing {};
                EXPECT_EQ(::lstat(lock.c_str(), &standing), 0) << "what stood at the lock's name stays";
                EXPECT_EQ(standing.st_ino, placed.st_ino);
                EXPECT_EQ(standing.st_mode & S_IFMT, placed.st_mode & S_IFMT);
            }
            EXPECT_EQ(contents_under(outside), outside_before);
            EXPECT_TRUE(leftovers(folder).empty());
            if (HasFailure())
                break;
        }
    }
}

// A lock file that someone else removes and makes anew while a writer waits on
// it (a sync tool putting its own copy in place) is no longer the one other
// writers lock: a writer that gets the old one must not take that for its
// turn, but wait for whoever holds the new one.
TEST(DataFileSaves, ALockFileReplacedWhileAWriterWaitsOnItIsNotTakenForTheTurn)
{
    if (!locks_exclude())
        GTEST_SKIP() << "where locks keep no one out, no one can hold a lock either";
    velmora::testing::TempDir dir;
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
// file does, is left there, and the save goes on without its turn; another
// regular file is just the lock file.
TEST(DataFileSaves, WhatReplacesTheLockFileAsItIsOpenedIsCheckedAsTheNameIs)
{
    struct Case {
        const char* what;
        int (*place)(const char* lock);
        bool without_turn;
    };
    const Case cases[] = {
        { "a FIFO", [](const char* lock) { return ::mkfifo(lock, 0600); }, true },
        { "another regular file",
            [](const char* lock) {
                int fd = ::open(lock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                return fd < 0 ? -1 : ::close(fd);
            },
            false },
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
            return 0;
        });
        UnlockedWriteRecorder recorder;

        auto saved = platform::write_file_atomically(target, "new");
        ASSERT_TRUE(placed) << std::strerror(errno);
        EXPECT_TRUE(saved) << saved.error().code.message();
        EXPECT_EQ(platform::read_file(target).value_or(""), "new");
        std::vector<Told> told;
        if (c.without_turn)
            told.push_back({ target, platform::MissingTurn::Kind::LockNameTaken, EEXIST, lock });
        EXPECT_EQ(recorder.seen_but_no_locks(), told);
        struct stat standing;
        ASSERT_EQ(::lstat(lock.c_str(), &standing), 0);
        EXPECT_EQ(S_ISFIFO(standing.st_mode), c.without_turn) << "what stood at the name stays";
    }
}

// A lock file that this user may not open (root's, 0600, left by a run as
// root; one made immutable) is left as it is, and the save goes on without its
// turn, told to the handler with the system's answer. Any other answer of the
// open fails the save, naming the lock file.
TEST(DataFileSaves, ALockFileThisUserMayNotOpenIsLeftAndTheSaveGoesOnWithoutTheTurn)
{
    struct Case {
        const char* what;
        int answer; // the open's
        bool saves;
    };
    const Case cases[] = {
        { "permission denied (another user's, 0600)", EACCES, true },
        { "operation not permitted (an immutable file)", EPERM, true },
        { "an input/output error", EIO, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::testing::TempDir dir;
        auto target = dir.path() / "history.json";
        auto lock = dir.path() / ".history.json.lock";
        ASSERT_TRUE(platform::write_file_atomically(target, "old"));
        struct stat before;
        ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
        platform::testing::ScopedLockOpenHook refuse([&](auto const&) { return c.answer; });
        UnlockedWriteRecorder recorder;

        auto saved = platform::write_file_atomically(target, "new");
        EXPECT_EQ(saved.has_value(), c.saves) << (saved ? "saved" : saved.error().code.message());
        EXPECT_EQ(platform::read_file(target).value_or(""), c.saves ? "new" : "old");
        std::vector<Told> told;
        if (c.saves)
            told.push_back({ target, platform::MissingTurn::Kind::LockUnopenable, c.answer, lock });
        EXPECT_EQ(recorder.seen_but_no_locks(), told);
        if (!saved) {
            EXPECT_EQ(saved.error().code.value(), c.answer);
            EXPECT_EQ(saved.error().path, lock);
        }
        struct stat after;
        ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the lock file stays";
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// Folders and sockets keep appearing at names two writers are about to make
// their temporaries at, at every other name each tries, as if other writers
// (of another version, in another PID namespace, on another host) took them
// first. Every save goes on at the next name, and leaves each where it stands
// while it is fresh; once they are old, the next save removes them, without
// opening them.
TEST(DataFileSaves, SavesGoOnWhileFoldersAndSocketsAppearAtTheirTemporaryNames)
{
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);
    velmora::testing::TempDir dir;
    auto target = dir.path() / "history.json";
    const std::array<std::string, 2> contents { std::string(30'000, 'a'), std::string(10'000, 'b') };
    ASSERT_TRUE(platform::write_file_atomically(target, contents[0]));

    std::mutex guard;
    std::vector<std::string> planted;
    std::vector<std::string> errors;
    {
        platform::testing::ScopedTemporaryNameHook planter([&](auto const& candidate) {
            thread_local unsigned tries = 0;
            if (tries++ % 2 != 0)
                return;
            if (tries % 4 == 1 ? ::mkdir(candidate.c_str(), 0755) == 0 : make_socket_at(candidate)) {
                std::lock_guard lock(guard);
                planted.push_back(candidate.filename().string());
            }
        });
        auto writer = [&](int which) {
            for (int i = 0; i < 150; ++i) {
                if (auto saved = platform::write_file_atomically(target, contents[static_cast<size_t>(which)]); !saved) {
                    std::lock_guard lock(guard);
                    errors.push_back(saved.error().code.message() + " at " + saved.error().path.filename().string());
                }
            }
        };
        std::thread first(writer, 0);
        std::thread second(writer, 1);
        first.join();
        second.join();
    }
    EXPECT_TRUE(errors.empty()) << errors.size() << " saves failed, the first with " << errors.front();
    auto read = platform::read_file(target);
    EXPECT_TRUE(read && (*read == contents[0] || *read == contents[1]));
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(planted.size(), 300u);
    EXPECT_EQ(leftovers(dir.path()), planted);

    for (auto const& name : planted)
        ASSERT_TRUE(age(dir.path() / name, LONG_AGO)) << name;
    EXPECT_TRUE(platform::write_file_atomically(target, contents[0]));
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
    if (!locks_exclude())
        GTEST_SKIP() << "where locks keep no one out, no one can hold a lock either";
    velmora::testing::TempDir dir;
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
    if (std::getenv("VELMORA_LOCKS_UNSHARED")) {
        // Every lock is granted at once, however many hold the file.
        int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_EQ(::flock(read_write, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        struct flock range { };
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(read_write, F_OFD_SETLK, &range), 0);
        EXPECT_EQ(::fcntl(other, F_OFD_SETLK, &range), 0);
        EXPECT_FALSE(locks_exclude());
        for (int fd : { read_only, read_write, other })
            ::close(fd);
        return;
    }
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
        std::vector<Told> told;
        if (c.error == 0)
            told.push_back({ target, platform::MissingTurn::Kind::NoLocks, c.answer, dir.path() / ".history.json.lock" });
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

// Every save, with its turn or without, removes its file's temporaries whose
// last change is older than any save takes, whoever made them and in whatever
// version, and keeps every other: a fresh one may be a live writer's, with any
// process number (in another PID namespace) on any host. What is removed is
// never opened, a folder that holds anything stays, and names that are not
// the file's temporaries (other files' temporaries, lock files) stay whatever
// their age. A host's name may end like a lock file's, so a temporary's name
// may also be some other file's lock file's name: it is removed only when it
// cannot be that lock file, being a file with content beside no such file.
// A longer leftover never shows through the saved file.
TEST(DataFileSaves, ASaveRemovesItsFilesOldTemporariesAloneWithOrWithoutTheTurn)
{
    struct TurnCase {
        const char* what;
        int lock_answer; // flock's, or 0 for the system's own
        bool fifo_at_lock;
    };
    const TurnCase turns[] = {
        { "with the turn", 0, false },
        { "where nothing can be locked", ENOLCK, false },
        { "with a FIFO at the lock's name", 0, true },
    };
    enum class Thing {
        File,
        EmptyFile,
        LongerFile,
        Fifo,
        SymbolicLink,
        EmptyFolder,
        FolderWithAFile,
        SavedFilesLock,        // the lock file that a save of the file it names leaves, with that file
        FileBesideItsLocksFile // a file with content, and a file at the name of the one it would be the lock file of
    };
    struct Left {
        const char* what;
        std::string name;
        Thing thing;
        std::chrono::seconds age;
        bool removed;
    };
    char host_buffer[256] {};
    ASSERT_EQ(::gethostname(host_buffer, sizeof host_buffer - 1), 0);
    const std::string host = host_buffer;
    const std::string pid = std::to_string(::getpid());
    constexpr std::chrono::seconds FRESH { 0 };
    constexpr auto JUST_UNDER = platform::LEFTOVER_TEMPORARY_AGE - std::chrono::minutes(5);
    const Left lefts[] = {
        { "an older version's one temporary, longer than the save, fresh", ".settings.json.tmp", Thing::LongerFile, FRESH, false },
        { "an older version's one temporary, old", ".history.json.tmp", Thing::File, LONG_AGO, true },
        // The very name this process could make, as a writer in another PID namespace would.
        { "a live writer's with this process's number and host", ".settings.json.tmp." + pid + ".0." + host, Thing::File, FRESH, false },
        { "a writer's on another host, just under the age", ".settings.json.tmp.1.2.elsewhere", Thing::File, JUST_UNDER, false },
        { "a killed writer's with this process's number", ".settings.json.tmp." + pid + ".1." + host, Thing::File, LONG_AGO, true },
        { "an old FIFO, which an open would wait on", ".history.json.tmp.99999.3.elsewhere", Thing::Fifo, LONG_AGO, true },
        { "an old link to a file outside the folder", ".history.json.tmp.4.5." + host, Thing::SymbolicLink, LONG_AGO, true },
        { "an old empty folder", ".history.json.tmp.6.7." + host, Thing::EmptyFolder, LONG_AGO, true },
        { "an old folder that holds a file", ".history.json.tmp.8.9." + host, Thing::FolderWithAFile, LONG_AGO, false },
        { "the lock file of a file named settings.json.tmp", ".settings.json.tmp.lock", Thing::File, LONG_AGO, false },
        { "the lock file of a file named like a temporary", ".settings.json.tmp.1.2.x.lock", Thing::SavedFilesLock, LONG_AGO, false },
        { "a killed writer's on a host named box.lock", ".history.json.tmp." + pid + ".10.box.lock", Thing::File, LONG_AGO, true },
        { "a killed writer's on a host named lock", ".settings.json.tmp.11.12.lock", Thing::File, LONG_AGO, true },
        { "a live writer's on a host named box.lock", ".settings.json.tmp." + pid + ".13.box.lock", Thing::File, FRESH, false },
        { "an empty file named like a lock file, as one stays once its file is gone", ".history.json.tmp.14.15.x.lock", Thing::EmptyFile, LONG_AGO,
            false },
        { "a file with content named like the lock file of a file that is there", ".history.json.tmp.16.17.x.lock", Thing::FileBesideItsLocksFile,
            LONG_AGO, false },
        { "a FIFO named like a lock file", ".settings.json.tmp.18.19.x.lock", Thing::Fifo, LONG_AGO, false },
        { "a name that only starts like a temporary", ".settings.json.tmpx", Thing::File, LONG_AGO, false },
        { "another file's temporary", ".report.json.tmp.1.2." + host, Thing::File, LONG_AGO, false },
    };
    for (auto const& turn : turns) {
        SCOPED_TRACE(turn.what);
        DataAndOutside folders;
        auto const& folder = folders.folder;
        std::ofstream(folders.outside / "file") << "outside content\n";
        auto outside_before = contents_under(folders.outside);
        if (turn.fifo_at_lock) {
            for (auto const* lock : { ".settings.json.lock", ".history.json.lock" })
                ASSERT_EQ(::mkfifo((folder / lock).c_str(), 0600), 0);
        }
        std::map<std::string, ino_t> placed;
        std::vector<std::string> kept;
        for (auto const& left : lefts) {
            auto name = folder / left.name;
            // The file that a name of the form ".NAME.lock" is the lock file of.
            auto locks_file = folder / left.name.substr(1, left.name.size() - 1 - std::string_view(".lock").size());
            switch (left.thing) {
            case Thing::File: std::ofstream(name) << "half a save"; break;
            case Thing::EmptyFile: std::ofstream { name }; break;
            case Thing::SavedFilesLock:
                ASSERT_TRUE(platform::write_file_atomically(locks_file, "{}"));
                kept.push_back(locks_file.filename().string());
                break;
            case Thing::FileBesideItsLocksFile:
                std::ofstream(name) << "half a save";
                std::ofstream(locks_file) << "{}";
                kept.push_back(locks_file.filename().string());
                break;
            case Thing::LongerFile: std::ofstream(name) << std::string(100'000, 'x'); break;
            case Thing::Fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); break;
            case Thing::SymbolicLink: ASSERT_EQ(::symlink((folders.outside / "file").c_str(), name.c_str()), 0); break;
            case Thing::EmptyFolder: ASSERT_EQ(::mkdir(name.c_str(), 0755), 0); break;
            case Thing::FolderWithAFile:
                ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
                std::ofstream(name / "inside") << "kept";
                break;
            }
            if (left.age != FRESH) {
                ASSERT_TRUE(age(name, left.age)) << left.what;
            }
            struct stat named;
            ASSERT_EQ(::lstat(name.c_str(), &named), 0);
            placed[left.name] = named.st_ino;
            if (!left.removed && !is_lock_file_name(left.name))
                kept.push_back(left.name);
        }
        std::sort(kept.begin(), kept.end());
        platform::testing::ScopedLockAnswerHook answer([&](auto const&) { return turn.lock_answer; });

        auto settings_saved = platform::write_file_atomically(folder / "settings.json", "{}");
        auto history_saved = platform::write_file_atomically(folder / "history.json", "[]");
        EXPECT_TRUE(settings_saved) << settings_saved.error().code.message();
        EXPECT_TRUE(history_saved) << history_saved.error().code.message();
        EXPECT_EQ(platform::read_file(folder / "settings.json").value_or(""), "{}");
        EXPECT_EQ(platform::read_file(folder / "history.json").value_or(""), "[]");
        for (auto const& left : lefts) {
            struct stat named;
            bool stays = ::lstat((folder / left.name).c_str(), &named) == 0;
            EXPECT_EQ(stays, !left.removed) << left.what;
            if (stays) {
                EXPECT_EQ(named.st_ino, placed[left.name]) << left.what;
            }
        }
        EXPECT_TRUE(std::filesystem::exists(folder / (".history.json.tmp.8.9." + host) / "inside"));
        EXPECT_EQ(leftovers(folder), kept) << "nothing else, and no temporary of these saves";
        EXPECT_EQ(contents_under(folders.outside), outside_before);
    }
}

// A save whose folder cannot be opened (one the user may write to but not
// read; root may read any, so the open's answer stands for it here) can
// neither list nor flush it, and a flush may fail (a disk's EIO). Either way
// the save puts the whole new file in place and succeeds, and the durability
// handler is told why its rename may not outlast a power cut, and in which
// folder; a save whose folder is flushed is told so. A folder that cannot be
// listed keeps its old leftovers.
TEST(DataFileSaves, ASaveWhoseFolderIsNotFlushedSucceedsAndTellsWhyItMayNotLast)
{
    using Kind = platform::UnflushedRename::Kind;
    using Step = platform::testing::FolderStep;
    struct Case {
        const char* what;
        Step step;
        int answer; // the step's, or 0 for the system's own
        std::optional<Kind> told;
        bool leftover_removed;
    };
    const Case cases[] = {
        { "a folder that opens and flushes", Step::Open, 0, std::nullopt, true },
        { "a folder the user may not read", Step::Open, EACCES, Kind::FolderUnopenable, false },
        { "a flush that fails", Step::Flush, EIO, Kind::FolderNotFlushed, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        velmora::testing::TempDir dir;
        auto target = dir.path() / "history.json";
        ASSERT_TRUE(platform::write_file_atomically(target, "old"));
        auto leftover = dir.path() / ".history.json.tmp.1.2.elsewhere";
        std::ofstream(leftover) << "half a save";
        ASSERT_TRUE(age(leftover, LONG_AGO));
        platform::testing::ScopedFolderStepHook answer([&](auto const&, Step step) { return step == c.step ? c.answer : 0; });
        DurabilityRecorder recorder;

        auto saved = platform::write_file_atomically(target, "new");
        EXPECT_TRUE(saved) << saved.error().code.message();
        EXPECT_EQ(platform::read_file(target).value_or(""), "new");
        ToldDurability told { target, std::nullopt, 0, {} };
        if (c.told)
            told = { target, c.told, c.answer, dir.path() };
        EXPECT_EQ(recorder.seen(), std::vector { told });
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(leftover)), !c.leftover_removed);
    }
}

// The same for real: a data folder the user may write to but not read (mode
// 0300), where the log says once for each file, not at every save, that its
// saves work but may be lost in a power cut, with the folder and the system's
// words. Root may read any folder, so a run as root saves as another user.
TEST(DataFileSaves, SavesIntoAFolderTheUserMayNotReadWorkAndTheLogSaysOnceTheyMayNotLast)
{
    velmora::testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto folder = dir.path() / "data";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string output;
    if (::geteuid() == 0) {
        constexpr uid_t USER = 65534;
        ASSERT_EQ(::chown(folder.c_str(), USER, USER), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
        auto ran = run_to_end({ VELMORA_SAVE_AS_USER, folder.string(), std::to_string(USER) });
        ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << "status " << ran.status << "\n" << ran.output;
        output = ran.output;
    } else {
        ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
        velmora::HistoryStore history(folder / velmora::HISTORY_FILE_NAME, saved_history(1));
        // As the program installs it.
        auto previous = platform::set_durability_handler(velmora::warn_unflushed_save);
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(velmora::save_settings_file(folder, saved_settings(1)));
            EXPECT_TRUE(history.save());
        }
        output = ::testing::internal::GetCapturedStdout();
        platform::set_durability_handler(previous);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    EXPECT_EQ(velmora::load_settings(folder), saved_settings(1));
    EXPECT_EQ(velmora::load_history(folder), saved_history(1));
    for (std::string_view data : { velmora::SETTINGS_FILE_NAME, velmora::HISTORY_FILE_NAME }) {
        auto line = "[velmora_lib][WARN] se guarda " + (folder / data).string() + ", pero el cambio puede perderse en un corte de luz: "
            + "no se puede abrir la carpeta " + folder.string() + ": " + std::strerror(EACCES) + " (os error 13); el archivo queda entero";
        EXPECT_EQ(count_of(output, line), 1u) << "once for the file, not at each save\n" << output;
    }
    EXPECT_TRUE(leftovers(folder).empty());
}

// A save held up for longer than a leftover's age may find its temporary
// swept away before its rename, by a machine whose clock runs more than an
// hour ahead of the file server's (the sweep is stood for here). The save
// fails naming the temporary, which is what is gone, not the data file, which
// is there as it was; so does the log of the data file's failed save.
TEST(DataFileSaves, ASaveWhoseTemporaryIsSweptBeforeItsRenameNamesTheTemporary)
{
    velmora::testing::TempDir dir;
    auto target = dir.path() / "history.json";
    ASSERT_TRUE(platform::write_file_atomically(target, "old"));
    std::vector<std::filesystem::path> swept;
    platform::testing::ScopedTemporaryCheckHook sweep([&](auto const& temporary, struct stat&) {
        if (::unlink(temporary.c_str()) == 0)
            swept.push_back(temporary);
    });

    auto saved = platform::write_file_atomically(target, "new");
    ASSERT_FALSE(saved);
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(saved.error().code.value(), ENOENT);
    EXPECT_EQ(saved.error().path, swept[0]);
    EXPECT_EQ(platform::read_file(target).value_or(""), "old");

    ::testing::internal::CaptureStdout();
    auto data_saved = velmora::save_data_file(target, "new");
    auto log = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(data_saved);
    ASSERT_EQ(swept.size(), 2u);
    auto line = "[velmora_lib][WARN] no se guarda " + target.string() + ": " + swept[1].string() + ": " + std::strerror(ENOENT) + " (os error 2)\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(platform::read_file(target).value_or(""), "old");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A run as root with the user's folders (sudo -E) leaves root's data files and
// root's lock files, 0600, in the user's folder. The user's saves then go on
// without the turn: each puts the user's own file in place of root's by
// rename, and the log says once for each file which lock file is in the way
// and why. Root's lock files stay as they are.
TEST(DataFileSaves, RootsLockFilesInTheUsersFolderLeaveTheUsersSavesGoingOnWithoutTheTurn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave root's files, and to act as another user";
    constexpr uid_t USER = 65534;
    velmora::testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto folder = dir.path() / "data";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(velmora::save_settings_file(folder, saved_settings(0)));
    ASSERT_TRUE(velmora::HistoryStore(folder / velmora::HISTORY_FILE_NAME, saved_history(0)).save());
    ASSERT_EQ(::chown(folder.c_str(), USER, USER), 0);
    std::map<std::string, ino_t> locks;
    for (auto const* name : { ".settings.json.lock", ".history.json.lock" }) {
        struct stat lock;
        ASSERT_EQ(::lstat((folder / name).c_str(), &lock), 0);
        ASSERT_EQ(lock.st_uid, 0u);
        ASSERT_EQ(lock.st_mode & 07777, 0600u);
        locks[name] = lock.st_ino;
    }

    auto ran = run_to_end({ VELMORA_SAVE_AS_USER, folder.string(), std::to_string(USER) });
    ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << "status " << ran.status << "\n" << ran.output;

    EXPECT_EQ(velmora::load_settings(folder), saved_settings(1));
    EXPECT_EQ(velmora::load_history(folder), saved_history(1));
    for (std::string_view data : { velmora::SETTINGS_FILE_NAME, velmora::HISTORY_FILE_NAME }) {
        SCOPED_TRACE(std::string(data));
        auto file = folder / data;
        struct stat saved;
        ASSERT_EQ(::lstat(file.c_str(), &saved), 0);
        EXPECT_EQ(saved.st_uid, USER) << "the user's own file took root's place";
        auto lock = folder / ("." + std::string(data) + ".lock");
        auto line = "[velmora_lib][WARN] no se puede abrir " + lock.string() + ", el archivo de bloqueo de " + file.string() + ": "
            + std::strerror(EACCES) + " (os error 13); se guarda sin esperar turno";
        EXPECT_EQ(count_of(ran.output, line), 1u) << "once for the file, not at each save\n" << ran.output;
        struct stat standing;
        ASSERT_EQ(::lstat(lock.c_str(), &standing), 0);
        EXPECT_EQ(standing.st_ino, locks[lock.filename().string()]);
        EXPECT_EQ(standing.st_uid, 0u);
    }
    EXPECT_TRUE(leftovers(folder).empty());
}

// The lock file removed while a save holds the turn (someone clearing "stale"
// lock files): a second writer makes a new one, takes its own turn and has
// its temporary made, still empty, while the first is still writing. The
// first save, once it reports success, has put its own bytes in place, never
// the second writer's unfinished file; the second then puts its own.
TEST(DataFileSaves, ALockFileRemovedWhileASaveHoldsTheTurnLetsNoOtherWritersBytesIn)
{
    platform::testing::ScopedLockWait wait(velmora::testing::TURN_WAIT_LIMIT);
    velmora::testing::TempDir dir;
    auto target = dir.path() / "history.json";
    auto lock = dir.path() / ".history.json.lock";
    const std::string first_bytes(50'000, 'a');
    const std::string second_bytes(30'000, 'b');
    ASSERT_TRUE(platform::write_file_atomically(target, "old"));

    // Bounds that only a hang exceeds.
    constexpr auto HANG = std::chrono::seconds(60);
    std::promise<off_t> second_has_its_temporary;
    auto second_ready = second_has_its_temporary.get_future();
    std::promise<void> first_returned;
    auto first_done = first_returned.get_future().share();
    std::expected<void, platform::WriteError> second_saved;
    std::thread second;
    bool lock_removed = false;
    bool second_reached = false;
    platform::testing::ScopedTemporaryCheckHook hold([&](auto const&, struct stat& seen) {
        if (current_writer == 0) {
            lock_removed = ::unlink(lock.c_str()) == 0;
            second = std::thread([&] {
                current_writer = 1;
                second_saved = platform::write_file_atomically(target, second_bytes);
            });
            second_reached = second_ready.wait_for(HANG) == std::future_status::ready;
        } else if (current_writer == 1) {
            second_has_its_temporary.set_value(seen.st_size);
            first_done.wait_for(HANG);
        }
    });

    current_writer = 0;
    auto first_saved = platform::write_file_atomically(target, first_bytes);
    current_writer = -1;
    auto right_after = platform::read_file(target);
    first_returned.set_value();
    if (second.joinable())
        second.join();

    ASSERT_TRUE(lock_removed) << std::strerror(errno);
    ASSERT_TRUE(second_reached) << "the second writer never made its temporary";
    EXPECT_EQ(second_ready.get(), 0) << "the second writer's temporary was still empty";
    ASSERT_TRUE(first_saved) << first_saved.error().code.message();
    EXPECT_EQ(right_after.value_or("").size(), first_bytes.size()) << "the first save's bytes are in place, not the second writer's";
    EXPECT_TRUE(right_after && *right_after == first_bytes);
    EXPECT_TRUE(second_saved) << second_saved.error().code.message();
    EXPECT_EQ(platform::read_file(target).value_or(""), second_bytes);
    EXPECT_TRUE(leftovers(dir.path()).empty());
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
