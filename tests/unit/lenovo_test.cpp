/*
 * Tests for the Lenovo charge-limit backend, which works by running powershell with fixed script
 * texts. FakePrograms queues answers for powershell calls and records each call's arguments, so
 * tests check both the result and which scripts ran, in what order. The tests cover the script
 * constants themselves, probing, and reading the limit through three scripts with fallback. They
 * also cover writing it through four methods with fallback and one combined warning, and
 * parse_lenovo_limit, which turns script output into a limit.
 */
#include <gtest/gtest.h>

#include "backends/lenovo.hpp"
#include "backends/lenovo_scripts.hpp"
#include "backends/powershell.hpp"
#include "support/fake_programs.hpp"

using velmora::AppError;
using velmora::LenovoBackend;
using velmora::script_with_numbers;
using velmora::testing::FakeAnswer;
using velmora::testing::reply;
using velmora::testing::FakePrograms;
namespace scripts = velmora::lenovo_scripts;

namespace {

// A failed run has empty stdout, the given stderr and exit code 1.
FakeAnswer failure(std::string err) { return reply("", std::move(err), 1); }

// The script text of each powershell call, in order.
std::vector<std::string> scripts_run(const FakePrograms& fakes)
{
    // The script text is taken as the sixth argument only when a call has exactly six. Any other
    // shape becomes "<bad arguments>", so the comparison fails with a visible value.
    std::vector<std::string> out;
    for (auto const& call : fakes.calls("powershell"))
        out.push_back(call.size() == 6 ? call[5] : "<bad arguments>");
    return out;
}

// Counts non-overlapping "{}" placeholders; each search resumes two bytes past the previous hit,
// so "{}{}" counts 2.
size_t holes(std::string_view s)
{
    size_t n = 0;
    for (size_t at = s.find("{}"); at != std::string_view::npos; at = s.find("{}", at + 2))
        ++n;
    return n;
}

}

// Pins each script's length without placeholders and its number of placeholders. Each script must
// start with a newline, end with a line of four or eight spaces, contain no CR, and name the WMI
// namespace with one backslash, never two. Any edit to a script text has to update these numbers.
TEST(LenovoScripts, HaveTheirExactLengthsAndHoles)
{
    struct Case {
        const char* name;
        std::string_view script;
        size_t bytes_without_holes;
        size_t holes;
        std::string_view last_line;
    };
    const Case cases[] = {
        { "probe", scripts::PROBE, 511, 0, "    " },
        { "read bios setting", scripts::READ_BIOS_SETTING, 308, 0, "    " },
        { "read other method", scripts::READ_OTHER_METHOD, 989, 0, "    " },
        { "read game zone", scripts::READ_GAMEZONE, 611, 0, "    " },
        { "set vantage", scripts::SET_VANTAGE_BCT, 784, 1, "        " },
        { "set game zone", scripts::SET_GAMEZONE, 444, 1, "        " },
        { "set other method", scripts::SET_OTHER_METHOD, 704, 1, "        " },
        { "set utility data", scripts::SET_UTILITY_DATA, 610, 3, "        " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holes(c.script), c.holes);
        // Each "{}" is two bytes, so SET_UTILITY_DATA with three holes is 610 + 6 = 616 bytes in
        // all.
        EXPECT_EQ(c.script.size() - 2 * c.holes, c.bytes_without_holes);
        EXPECT_EQ(c.script.front(), '\n');
        EXPECT_EQ(c.script.substr(c.script.rfind('\n') + 1), c.last_line);
        EXPECT_EQ(c.script.find('\r'), std::string_view::npos);
        EXPECT_NE(c.script.find("-Namespace root\\wmi "), std::string_view::npos);
        EXPECT_EQ(c.script.find("root\\\\wmi"), std::string_view::npos);
    }
    // The one non-ASCII character: the "í" of "Heurística".
    EXPECT_NE(scripts::READ_OTHER_METHOD.find("# Heur\xC3\xADstica: valor plausible"), std::string_view::npos);
}

TEST(LenovoBackend, KindAndOfferedLimits)
{
    LenovoBackend backend;
    EXPECT_EQ(backend.kind(), velmora::VendorKind::Lenovo);
    // The enum's numeric value is pinned to 0 as well as its name.
    EXPECT_EQ(static_cast<int>(backend.kind()), 0);
    EXPECT_EQ(backend.supported_limits(), (std::vector<uint8_t> { 60, 80, 100 }));
}

// Support depends only on powershell's result: an OK answer means supported and runs only PROBE,
// and a failed run means unsupported.
TEST(LenovoBackend, IsSupportedWhenTheProbeAnswers)
{
    {
        FakePrograms fakes;
        fakes.answer("powershell", reply("OK:LENOVO_GAMEZONE_DATA\r\n"));
        EXPECT_TRUE(LenovoBackend().is_supported());
        EXPECT_EQ(scripts_run(fakes), std::vector<std::string> { std::string(scripts::PROBE) });
    }
    {
        FakePrograms fakes;
        fakes.answer("powershell", failure("none\r\n"));
        EXPECT_FALSE(LenovoBackend().is_supported());
    }
}

// current_limit tries READ_BIOS_SETTING, then READ_OTHER_METHOD, then READ_GAMEZONE, and stops at
// the first answer that parses to a limit. Failed runs and unusable text both move on to the next
// script. When none gives a limit, the call still succeeds, with nullopt.
TEST(LenovoBackend, ReadsThroughTheThreeScriptsInTurn)
{
    const std::string s1(scripts::READ_BIOS_SETTING), s2(scripts::READ_OTHER_METHOD), s3(scripts::READ_GAMEZONE);
    struct Case {
        const char* name;
        std::vector<FakeAnswer> answers;
        std::optional<uint8_t> limit;
        std::vector<std::string> ran;
    };
    const Case cases[] = {
        { "bios setting answers", { reply("BCT,80\r\n") }, 80, { s1 } },
        { "bios setting fails, other method answers", { failure("x"), reply("OM:60\r\n") }, 60, { s1, s2 } },
        { "unusable text moves on", { reply("BCT,Disabled"), reply(""), reply("GZ:80") }, 80, { s1, s2, s3 } },
        { "bios setting disabled is 100", { reply("BCTInUse,Disabled") }, 100, { s1 } },
        { "all fail", { failure("a"), failure("b"), failure("c") }, std::nullopt, { s1, s2, s3 } },
        { "nothing usable", { reply(""), reply("OM:7"), reply("GZ:") }, std::nullopt, { s1, s2, s3 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fakes;
        for (size_t i = 0; i < c.answers.size(); ++i)
            fakes.answer("powershell", c.answers[i], static_cast<int>(i));
        auto limit = LenovoBackend().current_limit();
        ASSERT_TRUE(limit.has_value());
        EXPECT_EQ(*limit, c.limit);
        EXPECT_EQ(scripts_run(fakes), c.ran);
    }
}

// Values outside 40 to 100 are refused as InvalidLimit before any script runs, and the message
// quotes the value and the offered limits.
TEST(LenovoBackend, ALimitOutside40To100RunsNoScript)
{
    for (int value : { 0, 5, 39, 101, 255 }) {
        SCOPED_TRACE(value);
        FakePrograms fakes;
        auto result = LenovoBackend().set_limit(static_cast<uint8_t>(value));
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().is<AppError::InvalidLimit>());
        EXPECT_EQ(velmora::error_display(result.error()),
            fmt::format("Valor de límite no soportado ({}). Permitidos: [60, 80, 100]", value));
        EXPECT_TRUE(fakes.calls("powershell").empty());
    }
}

// Since SET_VANTAGE_BCT answers OK, it is the only script run, filled with the limit 80.
TEST(LenovoBackend, TheFirstMethodThatAnswersEndsTheWrite)
{
    FakePrograms fakes;
    fakes.answer("powershell", reply("OK\r\n"));
    EXPECT_TRUE(LenovoBackend().set_limit(80).has_value());
    EXPECT_EQ(scripts_run(fakes), std::vector<std::string> { script_with_numbers(scripts::SET_VANTAGE_BCT, { 80 }) });
}

// The first three methods fail and the fourth answers, so all four scripts run in fixed order.
// SET_VANTAGE_BCT and SET_GAMEZONE take the limit itself. SET_OTHER_METHOD and SET_UTILITY_DATA
// take a mode: 0 for 100 and 1 for every lower limit, 40 and 75 included. SET_UTILITY_DATA fills
// its three holes with the same mode.
TEST(LenovoBackend, MethodsRunInOrderWithTheLimitOrTheModeNumber)
{
    struct Case {
        uint8_t limit;
        uint32_t mode;
    };
    for (auto c : { Case { 100, 0 }, Case { 60, 1 }, Case { 75, 1 }, Case { 80, 1 }, Case { 40, 1 } }) {
        SCOPED_TRACE(int(c.limit));
        FakePrograms fakes;
        for (int i = 0; i < 3; ++i)
            fakes.answer("powershell", failure("no"), i);
        fakes.answer("powershell", reply("OK:196609"), 3);
        // Warnings go to stdout, so capturing it shows that nothing was logged.
        testing::internal::CaptureStdout();
        auto result = LenovoBackend().set_limit(c.limit);
        auto logged = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(scripts_run(fakes),
            (std::vector<std::string> {
                script_with_numbers(scripts::SET_VANTAGE_BCT, { c.limit }),
                script_with_numbers(scripts::SET_GAMEZONE, { c.limit }),
                script_with_numbers(scripts::SET_OTHER_METHOD, { c.mode }),
                script_with_numbers(scripts::SET_UTILITY_DATA, { c.mode, c.mode, c.mode }),
            }));
        // A later method's success is no failure worth a warning.
        EXPECT_EQ(logged, "");
    }
}

// When all four methods fail, the result is VendorUnsupported and one WARN line under target
// velmora_lib::vendor::lenovo lists every method's error in order. Each error is quoted, with
// quotes, backslashes, CR, LF and tab escaped.
TEST(LenovoBackend, WhenAllFourMethodsFailItWarnsWithEveryErrorAndAnswersVendorUnsupported)
{
    FakePrograms fakes;
    fakes.answer("powershell", failure("Lenovo_SetBiosSetting no disponible\r\n"), 0);
    fakes.answer("powershell", failure("SetChargeThreshold \"no\" presente\r\n"), 1);
    fakes.answer("powershell", failure("C:\\ruta\tmal"), 2);
    fakes.answer("powershell", failure(""), 3);
    testing::internal::CaptureStdout();
    auto result = LenovoBackend().set_limit(60);
    auto logged = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<AppError::VendorUnsupported>());
    EXPECT_EQ(fakes.calls("powershell").size(), 4u);
    // The C++ literal doubles its backslashes, so the logged line holds \r\n as escape text and
    // the path's single backslash as two.
    const std::string message = "Lenovo set_charge_limit(60) — todos los métodos fallaron: ["
                                "\"Vantage BCT: Comando del sistema fallido: Lenovo_SetBiosSetting no disponible\\r\\n\", "
                                "\"GameZone: Comando del sistema fallido: SetChargeThreshold \\\"no\\\" presente\\r\\n\", "
                                "\"OtherMethod: Comando del sistema fallido: C:\\\\ruta\\tmal\", "
                                "\"UtilityData: Comando del sistema fallido: \"]";
    EXPECT_NE(logged.find("[velmora_lib::vendor::lenovo][WARN] " + message + "\n"), std::string::npos) << logged;
}

TEST(LenovoBackend, WithoutPowershellItIsUnsupportedAndReadsNoLimit)
{
    // No stand-ins: powershell cannot be started on this machine.
    LenovoBackend backend;
    EXPECT_FALSE(backend.is_supported());
    // A program that cannot be started still lets current_limit succeed, with no limit.
    auto limit = backend.current_limit();
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(*limit, std::nullopt);
}

// parse_lenovo_limit reads line by line, dropping CR, and takes the first line that yields a limit
// in 40 to 100. Within a line the last run of ASCII digits counts, so "BCT,80,30" gives 30 and
// fails. The word disabled, in any case, means 100, except after a BCT, prefix, where it gives
// none. A run too big for 32 bits is skipped, so 80 stays; 4294967295 fits, replaces 80 and is out
// of range.
TEST(ParseLenovoLimit, ReadsTheLastFittingNumberOfTheFirstUsableLine)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<uint8_t> limit;
    };
    const Case cases[] = {
        { "other method 100", "OM:100", 100 },
        { "other method 60", "OM:60", 60 },
        { "game zone", "GZ:80", 80 },
        { "bios setting", "BCT,80", 80 },
        { "in use disabled", "BCTInUse,Disabled", 100 },
        { "disabled in any case", "DISABLED", 100 },
        { "disabled with digits", "Disabled 55", 100 },
        { "bct disabled", "BCT,Disabled", std::nullopt },
        { "bct disabled any case", "bct,DISABLED", std::nullopt },
        { "last run counts", "BCT,80,30", std::nullopt },
        { "last run in range", "30 then 90", 90 },
        { "run too big for 32 bits", "80 4294967296", 80 },
        { "largest 32-bit run replaces", "80 4294967295", std::nullopt },
        { "second line", "0\n80", 80 },
        { "second line after CR LF", "OM:0\r\nGZ:70\r\n", 70 },
        { "bounds", "40", 40 },
        { "below", "39", std::nullopt },
        { "above", "101", std::nullopt },
        { "leading zeros", "0080", 80 },
        { "non-ASCII digit ends a run", "8\xD9\xA0", std::nullopt },
        { "arabic-indic digits alone", "\xD9\xA8\xD9\xA0", std::nullopt },
        { "empty", "", std::nullopt },
        { "no digits", "GZ:", std::nullopt },
        { "only line breaks", "\n\r\n", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmora::parse_lenovo_limit(c.text), c.limit);
    }
}
