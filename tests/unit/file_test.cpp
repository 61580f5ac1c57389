#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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
