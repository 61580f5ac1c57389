/*
 * Tests the ASUS backend and its PowerShell scripts. FakePrograms stands in for powershell: it
 * answers each call with given output, error text and exit code, and records the arguments. Each
 * test can therefore check both the result and the exact scripts that ran. parse_asus_status is
 * checked on its own against a table of outputs.
 */
#include <gtest/gtest.h>

#include "backends/asus.hpp"
#include "backends/asus_scripts.hpp"
#include "backends/powershell.hpp"
#include "support/fake_programs.hpp"

using velmora::AppError;
using velmora::AsusBackend;
using velmora::script_with_numbers;
using velmora::testing::FakeAnswer;
using velmora::testing::reply;
using velmora::testing::FakePrograms;
namespace scripts = velmora::asus_scripts;

namespace {

// A failed run: no output, the given error text, exit code 1.
FakeAnswer failure(std::string err) { return reply("", std::move(err), 1); }

// The script is the sixth argument of each recorded powershell call. A call of any other length
// shows as a marker, so a change in the command line fails the comparison.
std::vector<std::string> scripts_run(const FakePrograms& fakes)
{
    std::vector<std::string> out;
    for (auto const& call : fakes.calls("powershell"))
        out.push_back(call.size() == 6 ? call[5] : "<bad arguments>");
    return out;
}

// 1179735 is 0x00120057 written in decimal, the value ASUS_CHARGE_LIMIT_DEVICE is checked against
// below; the second number is the value to write.
std::string set_script(uint32_t value) { return script_with_numbers(scripts::SET, { 1179735, value }); }

}

TEST(AsusScripts, HaveTheirExactLengthsAndHoles)
{
    struct Case {
        const char* name;
        std::string_view script;
        size_t bytes_without_holes;
        size_t holes;
        std::string_view last_line;
    };
    const Case cases[] = {
        { "probe", scripts::PROBE, 387, 0, "    " },
        { "status", scripts::STATUS, 755, 2, "        " },
        { "set", scripts::SET, 419, 2, "        " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t n = 0;
        // Counts the {} holes without overlap, stepping past each one found.
        for (size_t at = c.script.find("{}"); at != std::string_view::npos; at = c.script.find("{}", at + 2))
            ++n;
        EXPECT_EQ(n, c.holes);
        // Each hole is two bytes, so STATUS, for example, is 755 + 2 × 2 = 759 bytes long.
        EXPECT_EQ(c.script.size() - 2 * c.holes, c.bytes_without_holes);
        EXPECT_EQ(c.script.front(), '\n');
        // Each script starts with a newline, and its text after the last newline is only the
        // blanks in last_line.
        EXPECT_EQ(c.script.substr(c.script.rfind('\n') + 1), c.last_line);
        EXPECT_EQ(c.script.find('\r'), std::string_view::npos);
        EXPECT_NE(c.script.find("-Namespace root\\wmi "), std::string_view::npos);
    }
    // Filling the STATUS holes puts the device number into both of its DSTS calls, one plain and
    // one cast to uint32.
    EXPECT_NE(script_with_numbers(scripts::STATUS, { 1179735, 1179735 }).find("$r = $cls.DSTS(1179735)"), std::string::npos);
    EXPECT_NE(script_with_numbers(scripts::STATUS, { 1179735, 1179735 }).find("$cls.DSTS([uint32]1179735)"), std::string::npos);
    EXPECT_NE(set_script(80).find("[void]$cls.DEVS(1179735, 80)"), std::string::npos);
}

TEST(AsusBackend, KindAndOfferedLimits)
{
    AsusBackend backend;
    EXPECT_EQ(backend.kind(), velmora::VendorKind::Asus);
    EXPECT_EQ(static_cast<int>(backend.kind()), 1);
    EXPECT_EQ(backend.supported_limits(), (std::vector<uint8_t> { 60, 80, 100 }));
    EXPECT_EQ(velmora::ASUS_CHARGE_LIMIT_DEVICE, 0x00120057u);
}

TEST(AsusBackend, IsSupportedWhenTheProbeAnswers)
{
    {
        FakePrograms fakes;
        fakes.answer("powershell", reply("OK\r\n"));
        EXPECT_TRUE(AsusBackend().is_supported());
        EXPECT_EQ(scripts_run(fakes), std::vector<std::string> { std::string(scripts::PROBE) });
    }
    {
        FakePrograms fakes;
        // A non-zero exit code makes the backend unsupported even though the output says OK.
        fakes.answer("powershell", reply("OK\r\n", "no-atk\r\n", 1));
        EXPECT_FALSE(AsusBackend().is_supported());
    }
}

TEST(AsusBackend, ReadsTheStatusOfTheChargeLimitDevice)
{
    FakePrograms fakes;
    // 65616 is 0x10050; its low byte 0x50 is 80, the limit expected.
    fakes.answer("powershell", reply("65616\r\n"));
    auto limit = AsusBackend().current_limit();
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(*limit, 80);
    EXPECT_EQ(scripts_run(fakes), std::vector<std::string> { script_with_numbers(scripts::STATUS, { 1179735, 1179735 }) });
}

TEST(AsusBackend, AFailingStatusScriptIsReturnedAsItIs)
{
    FakePrograms fakes;
    // The failed script's error text, line ending included, reaches the display text unchanged
    // after a fixed prefix.
    fakes.answer("powershell", failure("ATK no encontrada\r\n"));
    auto limit = AsusBackend().current_limit();
    ASSERT_FALSE(limit.has_value());
    EXPECT_EQ(velmora::error_display(limit.error()), "Comando del sistema fallido: ATK no encontrada\r\n");
}

TEST(AsusBackend, WritesTheLimitThenTheModeValue)
{
    struct Case {
        const char* name;
        uint8_t limit;
        std::vector<FakeAnswer> answers;
        std::vector<std::string> ran;
        std::optional<std::string> error; // display text
    };
    // When the first write fails, one retry writes the mode value: 100 gives 0, 80 gives 1, 60
    // gives 2. If the retry fails too, its error is the one reported. 75 has no mode value, so its
    // failure ends with the unsupported-value error after one run. 39 and 101 are refused before
    // any script runs.
    const Case cases[] = {
        { "limit accepted", 80, { reply("OK") }, { set_script(80) }, std::nullopt },
        { "80 retried as mode 1", 80, { failure("a"), reply("OK") }, { set_script(80), set_script(1) }, std::nullopt },
        { "60 retried as mode 2", 60, { failure("a"), reply("OK") }, { set_script(60), set_script(2) }, std::nullopt },
        { "100 retried as mode 0", 100, { failure("a"), reply("OK") }, { set_script(100), set_script(0) }, std::nullopt },
        { "retry's error is reported", 80, { failure("primero"), failure("segundo\r\n") }, { set_script(80), set_script(1) },
            "Comando del sistema fallido: segundo\r\n" },
        { "75 has no mode value", 75, { failure("a") }, { set_script(75) },
            "Valor de límite no soportado (75). Permitidos: [60, 80, 100]" },
        { "75 accepted as it is", 75, { reply("OK") }, { set_script(75) }, std::nullopt },
        { "39 runs nothing", 39, {}, {}, "Valor de límite no soportado (39). Permitidos: [60, 80, 100]" },
        { "101 runs nothing", 101, {}, {}, "Valor de límite no soportado (101). Permitidos: [60, 80, 100]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fakes;
        for (size_t i = 0; i < c.answers.size(); ++i)
            fakes.answer("powershell", c.answers[i], static_cast<int>(i));
        auto result = AsusBackend().set_limit(c.limit);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(velmora::error_display(result.error()), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << velmora::error_display(result.error());
        }
        // Checked in every case, so a refused limit must also have run nothing.
        EXPECT_EQ(scripts_run(fakes), c.ran);
    }
}

TEST(AsusBackend, WithoutPowershellItIsUnsupportedAndTheReadIsAShellError)
{
    // No FakePrograms object is alive here, and the read must fail with the Shell kind of error.
    AsusBackend backend;
    EXPECT_FALSE(backend.is_supported());
    auto limit = backend.current_limit();
    ASSERT_FALSE(limit.has_value());
    EXPECT_TRUE(limit.error().is<AppError::Shell>());
}

TEST(ParseAsusStatus, TheFirstNumberLineDecidesThroughItsLowestByte)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<uint8_t> limit;
    };
    // Worked through the low byte: 65616 gives 80; 256 gives 0, mode 0, so 100; 300 gives 44, kept
    // as it lies within 40 to 100; 4294967295 gives 255, refused. 0, 1 and 2 are mode values,
    // while 3, 39 and 101 give none. A line that is not a plain decimal number is skipped, such as
    // a value too big for 32 bits or a lone sign. The first line that is a number decides, even
    // when it gives none, as 5 before 80 shows.
    const Case cases[] = {
        { "80", "80", 80 },
        { "mode 0", "0", 100 },
        { "mode 1", "1", 80 },
        { "mode 2", "2", 60 },
        { "3", "3", std::nullopt },
        { "39", "39", std::nullopt },
        { "101", "101", std::nullopt },
        { "40", "40", 40 },
        { "100", "100", 100 },
        { "status word with 80 in its low byte", "65616", 80 },
        { "256", "256", 100 },
        { "300", "300", 44 },
        { "largest 32-bit", "4294967295", std::nullopt },
        { "too big is no number", "4294967296\n80", 80 },
        { "text then 70", "DSTS\r\n70\r\n", 70 },
        { "first number decides", "5\n80", std::nullopt },
        { "negative", "-1", std::nullopt },
        { "hexadecimal", "0x50", std::nullopt },
        { "plus sign", "+80", 80 },
        { "blanks around", "  80  \r\n", 80 },
        { "unicode blanks around", "\u00a080\u3000", 80 },
        { "only a sign", "+\n60", 60 },
        { "inner blank", "8 0", std::nullopt },
        { "empty", "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmora::parse_asus_status(c.text), c.limit);
    }
}
