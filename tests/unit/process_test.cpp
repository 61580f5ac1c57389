/*
 * Checks platform::run_program, which starts a program with its arguments passed directly and
 * gives it an empty, closed standard input. It collects standard output and standard error,
 * decoded as lossy UTF-8, with the exit code, and kills the program at the timeout. Also checks
 * spawn_program, which starts a program without waiting, and decode_utf8_lossy. Most tests run sh
 * -c scripts built by shell_script.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"

using namespace std::chrono_literals;
using platform::RunError;
using platform::RunOptions;
using platform::Streams;

namespace {

// sh -c takes the script, then "sh" as $0, so the extra arguments become $1 onward; for example,
// extra {"x"} makes $1 equal x.
RunOptions shell_script(std::string script, std::vector<std::string> extra = {})
{
    RunOptions options { .program = "sh", .args = { "-c", std::move(script), "sh" } };
    for (auto& e : extra)
        options.args.push_back(std::move(e));
    return options;
}

}

TEST(RunProgram, CapturesBothStreamsAndTheExitCode)
{
    auto result = platform::run_program(shell_script("printf 'out\\n'; printf 'err\\r\\n' >&2; exit 3"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->stdout_text, "out\n");
    EXPECT_EQ(result->stderr_text, "err\r\n");
}

TEST(RunProgram, ArgumentsArriveUnchangedWithoutAShell)
{
    // Quotes, $, backticks, ;, |, * and a newline would each change meaning if a shell parsed the
    // argument. Getting it back byte for byte shows that none did.
    const std::string argument = "a b \"c\" 'd' $HOME `x` ; | *\nsecond line";
    auto result = platform::run_program(shell_script("printf %s \"$1\"", { argument }));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->stdout_text, argument);
}

TEST(RunProgram, StandardInputIsEmptyAndClosed)
{
    // cat ends at once only when its input is already at its end.
    auto result = platform::run_program({ .program = "cat", .args = {} , .timeout = 10s });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, "");
}

TEST(RunProgram, DrainsBothPipesWhileTheChildRuns)
{
    // Far more than a pipe buffer on each stream, standard error first: a
    // runner that read one stream to its end before the other would stall.
    auto result = platform::run_program(
        shell_script("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o; exit 0"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Exactly one million bytes arrive on each stream, each stream made of a single letter.
    EXPECT_EQ(result->stdout_text.size(), 1000000u);
    EXPECT_EQ(result->stderr_text.size(), 1000000u);
    EXPECT_EQ(result->stdout_text.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(result->stderr_text.find_first_not_of('e'), std::string::npos);
}

TEST(RunProgram, OutputIsDecodedWithReplacementCharacters)
{
    // Octal 377 is not valid UTF-8 and becomes U+FFFD, while the valid two-byte sequence after b
    // stays unchanged.
    auto result = platform::run_program(shell_script("printf 'a\\377b\\303\\251'"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->stdout_text, "a\xEF\xBF\xBD" "b\xC3\xA9");
}

TEST(RunProgram, AProgramMissingFromThePathIsAStartFailureWithTheSystemMessage)
{
    auto result = platform::run_program({ .program = "velmora-no-such-program", .args = { "x" } });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RunError::Kind::StartFailed);
    // The message is the system's error text with its os error number. This is the same form
    // run_powershell and list_power_plans pass on.
    EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

TEST(RunProgram, AChildKilledByASignalHasExitCodeMinusOne)
{
    // The shell kills itself with SIGKILL. A death by signal has no exit status, and it is
    // reported as -1.
    auto result = platform::run_program(shell_script("kill -KILL $$"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, -1);
}

TEST(RunProgram, TheTimeoutKillsAChildThatRunsTooLong)
{
    auto started = std::chrono::steady_clock::now();
    auto result = platform::run_program({ .program = "sleep", .args = { "30" }, .timeout = 100ms });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RunError::Kind::TimedOut);
    // Well under the child's own 30 s: it was killed, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RunProgram, AChildThatEndsWithinTheTimeoutIsAnsweredNormally)
{
    auto result = platform::run_program({ .program = "sh", .args = { "-c", "echo done" }, .timeout = 30s });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->stdout_text, "done\n");
}

TEST(RunProgram, InheritModeReportsOnlyTheExitCode)
{
    // In Inherit mode the child writes to the parent's own streams. Both captured texts stay
    // empty, and only the exit code is reported.
    auto result = platform::run_program({ .program = "sh", .args = { "-c", "exit 4" }, .streams = Streams::Inherit });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 4);
    EXPECT_EQ(result->stdout_text, "");
    EXPECT_EQ(result->stderr_text, "");
}

TEST(RunProgram, InheritModeHonoursTheTimeout)
{
    // The timeout still kills the child even when nothing is captured.
    auto result = platform::run_program({ .program = "sleep", .args = { "30" }, .streams = Streams::Inherit, .timeout = 100ms });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RunError::Kind::TimedOut);
}

TEST(RunProgram, RunsFromSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed. The index passed as $0 must come
    // back to the thread that sent it, which shows that output never crosses between runs going at
    // the same time.
    std::vector<std::string> outputs(6);
    for (size_t i = 0; i < outputs.size(); ++i)
        threads.emplace_back([&outputs, i] {
            auto result = platform::run_program({ .program = "sh", .args = { "-c", "printf %s \"$0\"", std::to_string(i) } });
            outputs[i] = result ? result->stdout_text : "error";
        });
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ(outputs[i], std::to_string(i));
}

TEST(SpawnProgram, StartsWithoutWaitingAndReportsAStartFailure)
{
    // Starting true counts as success without its exit being awaited. A missing program fails at
    // start, with the same message run_program gives.
    EXPECT_TRUE(platform::spawn_program("true", {}).has_value());
    auto missing = platform::spawn_program("velmora-no-such-program", {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, RunError::Kind::StartFailed);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // R is U+FFFD in UTF-8, three bytes for each replacement.
    const std::string R = "\xEF\xBF\xBD";
    // A sequence that starts well but is cut short gives one R for the whole part: E2 82 before z
    // gives R, then z. A byte that cannot begin or continue a valid sequence gives one R each, so
    // the overlong, surrogate and past-U+10FFFF cases give one R per byte. NUL passes through.
    const Case cases[] = {
        { "ascii", "abc", "abc" },
        { "valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B" },
        { "lone continuation", "a\x80z", "a" + R + "z" },
        { "invalid lead", "\xFF\xFE", R + R },
        { "truncated at end", "ab\xE2\x82", "ab" + R },
        { "truncated before ascii", "\xE2\x82z", R + "z" },
        { "overlong two-byte", "\xC0\xAF", R + R },
        { "overlong three-byte", "\xE0\x80\xAF", R + R + R },
        { "surrogate", "\xED\xA0\x80", R + R + R },
        { "past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R },
        { "four-byte truncated", "\xF0\x9F\x94z", R + "z" },
        { "nul kept", std::string("a\0b", 3), std::string("a\0b", 3) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::decode_utf8_lossy(c.bytes), c.text);
    }
}
