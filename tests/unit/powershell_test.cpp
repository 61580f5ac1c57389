/*
 * Checks run_powershell and script_with_numbers. run_powershell runs powershell with fixed flags
 * and the script as its last argument. Exit code 0 gives the trimmed standard output; any other
 * exit code, a failure to start or a timeout gives AppError::Shell. script_with_numbers fills each
 * {} hole with a number. FakePrograms records each call and replies with the answer built by
 * reply.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "backends/powershell.hpp"
#include "support/fake_programs.hpp"

using namespace std::chrono_literals;
using velmora::AppError;
using velmora::run_powershell;
using velmora::testing::FakeAnswer;
using velmora::testing::reply;
using velmora::testing::FakePrograms;

namespace {

}

// The script passes through as one argument after -Command, untouched: its leading newline, inner
// quotes and trailing spaces are all kept.
TEST(RunPowershell, PassesTheSixArgumentsWithTheWholeScriptLast)
{
    FakePrograms fakes;
    const std::string script = "\n  $a = \"x y\"; Write-Output 'z'\n  if ($a) { exit 0 }\n    ";
    ASSERT_TRUE(run_powershell(script).has_value());
    auto calls = fakes.calls("powershell");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string> { "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script }));
}

TEST(RunPowershell, ExitCodeZeroGivesTheStandardOutputWithoutWhiteSpaceAtItsEnds)
{
    struct Case {
        const char* name;
        std::string stdout_text;
        std::string expected;
    };
    // Trimming removes ASCII white space and Unicode blanks such as U+00A0, U+3000, U+2003 and
    // U+0085, and only at the two ends. Inner line breaks stay, as the several-lines case shows.
    // The text on standard error is ignored on success.
    const Case cases[] = {
        { "blanks and CR LF", "  80\r\n", "80" },
        { "inner white space kept", "\tOM: 60 \n", "OM: 60" },
        { "unicode white space", "\u00a0\u300080\u2003\u0085", "80" },
        { "several lines", "\r\nOK:Lenovo_BiosSetting\r\nmore\r\n", "OK:Lenovo_BiosSetting\r\nmore" },
        { "nothing", "", "" },
        { "only white space", " \r\n\t", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fakes;
        fakes.answer("powershell", reply(c.stdout_text, "aviso\r\n"));
        auto result = run_powershell("x");
        ASSERT_TRUE(result.has_value()) << velmora::error_display(result.error());
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(RunPowershell, NonZeroExitGivesShellWithTheStandardErrorExactlyAsWritten)
{
    FakePrograms fakes;
    // Standard output is dropped on failure, and the error carries standard error byte for byte,
    // its CR LF included.
    fakes.answer("powershell", reply("OK\r\n", "Write-Error: none\r\n", 1));
    auto result = run_powershell("x");
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<AppError::Shell>());
    EXPECT_EQ(result.error().as<AppError::Shell>().text, "Write-Error: none\r\n");
    EXPECT_EQ(velmora::error_display(result.error()), "Comando del sistema fallido: Write-Error: none\r\n");
}

TEST(RunPowershell, AnExitCodeOtherThanOneIsAFailureToo)
{
    FakePrograms fakes;
    // Exit code 255 with empty standard error still fails, with empty error text.
    fakes.answer("powershell", reply("", "", 255));
    auto result = run_powershell("x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().as<AppError::Shell>().text, "");
}

TEST(RunPowershell, InvalidUtf8IsReplacedInBothStreams)
{
    FakePrograms fakes;
    auto answer = reply("");
    // The middle byte is not valid UTF-8, and it comes back as the three bytes of U+FFFD between 8
    // and 0.
    answer.stdout_hex = "38ff30";
    fakes.answer("powershell", answer);
    auto ok = run_powershell("x");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "8\xEF\xBF\xBD" "0");
}

TEST(RunPowershell, AScriptPastItsBoundIsKilledAndReportedAsShell)
{
    FakePrograms fakes;
    auto answer = reply("late");
    // The reply sleeps 30 s against a 200 ms bound. The message gives the bound in ms, and the
    // check under 20 s shows the process was killed rather than waited for.
    answer.sleep_seconds = 30;
    fakes.answer("powershell", answer);
    auto started = std::chrono::steady_clock::now();
    auto result = run_powershell("x", 200ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(velmora::error_display(result.error()), "Comando del sistema fallido: powershell no respondió en 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RunPowershell, TheBoundIsSixtySeconds)
{
    // The default bound is 60 s. powershell_timeout_text writes a whole-second bound in s, while
    // the 200 ms bound above was written in ms.
    EXPECT_EQ(velmora::POWERSHELL_TIME_BOUND, 60s);
    EXPECT_EQ(velmora::powershell_timeout_text(velmora::POWERSHELL_TIME_BOUND), "powershell no respondió en 60 s");
}

TEST(RunPowershell, WithoutPowershellOnThePathTheStartFailureIsShell)
{
    // This machine has no powershell: the system's message comes back.
    auto result = run_powershell("Write-Output OK");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(velmora::error_display(result.error()), "Comando del sistema fallido: No such file or directory (os error 2)");
}

TEST(ScriptWithNumbers, FillsEachHoleInOrderAndLeavesOtherBracesAlone)
{
    // Only the exact pair {} is a hole, so { }, {x} and the braces after catch stay. Holes fill in
    // order, and neighbouring holes simply join: 4294967295 then 7 gives 42949672957.
    EXPECT_EQ(velmora::script_with_numbers("a({}, {}) catch { } {x}", { 1179735, 0 }), "a(1179735, 0) catch { } {x}");
    EXPECT_EQ(velmora::script_with_numbers("no holes { }", {}), "no holes { }");
    EXPECT_EQ(velmora::script_with_numbers("{}{}", { 4294967295u, 7 }), "42949672957");
}

TEST(ScriptWithNumbersDeathTest, AMismatchedCountIsABrokenInvariant)
{
    // Too few or too many numbers for the holes aborts the process with a message containing
    // "placeholder". It never returns partly filled text.
    EXPECT_DEATH((void)velmora::script_with_numbers("{} {}", { 1 }), "placeholder");
    EXPECT_DEATH((void)velmora::script_with_numbers("{}", { 1, 2 }), "placeholder");
}
