/*
 * Checks the power-plan support. parse_power_plan_list turns powercfg /list text into PowerPlan
 * records, and list_power_plans runs powercfg through FakePrograms and parses what it printed.
 * activate_power_plan checks the text with is_power_plan_guid before it runs powercfg /setactive,
 * and write_power_plans renders the list as compact JSON. Listings come from the powercfg fixtures
 * folder, and NoProgramsOnPath empties PATH so the start failure can be seen.
 */
#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/text.hpp"
#include "power.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

using velmora::AppError;
using velmora::PowerPlan;
using velmora::testing::FakeAnswer;
using velmora::testing::FakePrograms;

namespace {

// Reads one listing from the powercfg fixtures folder. A failed read is recorded as a test
// failure, but the test goes on with empty text, which parses to no plans.
std::string fixture(const char* name)
{
    auto text = platform::read_file(std::filesystem::path(VELMORA_FIXTURES_DIR) / "powercfg" / name);
    if (!text)
        ADD_FAILURE() << "fixture " << name << ": " << text.error().message();
    return text.value_or("");
}

// Builds the answer FakePrograms gives for one run, with the exit code defaulting to 0 and
// standard error to empty.
FakeAnswer printing(std::string out, int exit_code = 0, std::string err = {})
{
    FakeAnswer answer;
    answer.stdout_text = std::move(out);
    answer.stderr_text = std::move(err);
    answer.exit_code = exit_code;
    return answer;
}

// PATH holds only an empty folder, so no system program can be found.
class NoProgramsOnPath {
public:
    // Saves PATH first, taking an unset PATH as empty text, then points it at the empty temporary
    // folder.
    NoProgramsOnPath()
    {
        const char* path = std::getenv("PATH");
        m_old = path ? path : "";
        ::setenv("PATH", m_empty.path().c_str(), 1);
    }
    // The destructor body runs before the members are destroyed, so PATH is restored before the
    // empty folder is removed.
    ~NoProgramsOnPath() { ::setenv("PATH", m_old.c_str(), 1); }
    // Copying is deleted so that exactly one object restores PATH.
    NoProgramsOnPath(const NoProgramsOnPath&) = delete;
    NoProgramsOnPath& operator=(const NoProgramsOnPath&) = delete;

private:
    // The empty folder lives as long as the guard, so PATH never names a removed folder while the
    // guard is in effect.
    velmora::testing::TempDir m_empty;
    std::string m_old;
};

}

TEST(PowerPlans, ReadsTheEnglishListing)
{
    auto plans = velmora::parse_power_plan_list(fixture("list-en.txt"));
    ASSERT_TRUE(plans) << velmora::error_display(plans.error());
    // The expected order is the listing's own order, and only the first plan is active in this
    // fixture.
    const std::vector<PowerPlan> expected {
        { "381b4222-f694-41f0-9685-ff5bb260df2e", "Balanced", true },
        { "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "High performance", false },
        { "a1841308-3541-4fab-bc81-f71556f20b4a", "Power saver", false },
        // Letter case as printed; the name ends at its first closing parenthesis.
        { "DB310065-829B-4671-9647-2261C00E86EF", "Quiet (fans off", false },
    };
    EXPECT_EQ(*plans, expected);
}

TEST(PowerPlans, ReadsTheSpanishListing)
{
    auto plans = velmora::parse_power_plan_list(fixture("list-es.txt"));
    ASSERT_TRUE(plans) << velmora::error_display(plans.error());
    // Here the active mark is on the third plan, so the flag is read from each line and does not
    // come from position.
    const std::vector<PowerPlan> expected {
        { "381b4222-f694-41f0-9685-ff5bb260df2e", "Equilibrado", false },
        { "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c", "Alto rendimiento", false },
        { "a1841308-3541-4fab-bc81-f71556f20b4a", "Economizador de energía", true },
    };
    EXPECT_EQ(*plans, expected);
}

TEST(PowerPlans, ReadsEachFormOfAPlanLine)
{
    struct Case {
        const char* name;
        std::string output;
        std::vector<PowerPlan> plans;
    };
    const std::string guid = "381b4222-f694-41f0-9685-ff5bb260df2e";
    // A listing far longer than any system prints: every plan in it is read.
    std::string long_listing = "Existing Power Schemes (* Active)\r\n-----------------------------------\r\n";
    std::vector<PowerPlan> long_plans;
    // Each GUID is formatted from i into its first eight hex digits, so every line is distinct;
    // for example, i = 255 gives 000000ff-f694-.... Only i == 12,345 gets the trailing asterisk.
    for (int i = 0; i < 20'000; ++i) {
        auto id = fmt::format("{:08x}-f694-41f0-9685-ff5bb260df2e", i);
        bool active = i == 12'345;
        long_listing += fmt::format("Power Scheme GUID: {}  (Plan económico {}){}\r\n", id, i, active ? " *" : "");
        long_plans.push_back({ id, fmt::format("Plan económico {}", i), active });
    }
    // These cases set the parser's rules. An asterisk counts only when nothing but white space,
    // line breaks included, separates it from the closing parenthesis. The name is trimmed of
    // ASCII and Unicode white space but keeps inner runs. GUID case is kept. A line with no space
    // before the parenthesis gives no plan.
    const Case cases[] = {
        { "asterisk", "Power Scheme GUID: " + guid + "  (Balanced) *\n", { { guid, "Balanced", true } } },
        { "no asterisk", "Power Scheme GUID: " + guid + "  (Balanced)\n", { { guid, "Balanced", false } } },
        { "asterisk after a line break counts", "Power Scheme GUID: " + guid + "  (Balanced)\n*", { { guid, "Balanced", true } } },
        { "asterisk after other text does not", "Power Scheme GUID: " + guid + "  (Balanced) x *", { { guid, "Balanced", false } } },
        { "spaces inside the parentheses", "Power Scheme GUID: " + guid + "  (  Mi plan  ) *", { { guid, "Mi plan", true } } },
        { "line break inside the parentheses", "Power Scheme GUID: " + guid + "  (\r\nMi plan\r\n)", { { guid, "Mi plan", false } } },
        { "Unicode white space inside the parentheses", "Power Scheme GUID: " + guid + "  (\u00a0\u2003Mi plan\u3000\u0085)",
            { { guid, "Mi plan", false } } },
        { "a long blank run inside the name", "Power Scheme GUID: " + guid + "  (  Mi" + std::string(5'000, ' ') + "plan  ) *",
            { { guid, "Mi" + std::string(5'000, ' ') + "plan", true } } },
        { "only blanks inside the parentheses", "Power Scheme GUID: " + guid + "  (   )", { { guid, "", false } } },
        { "upper case kept", "GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E (X)", { { "381B4222-F694-41F0-9685-FF5BB260DF2E", "X", false } } },
        // A console in an old code page prints bytes that arrive as U+FFFD; the line still reads.
        { "replacement characters in the words", "GUID del plan de energ\uFFFDa: " + guid + "  (Econom\uFFFDa)",
            { { guid, "Econom\uFFFDa", false } } },
        { "no space before the parenthesis", "Power Scheme GUID: " + guid + "(Balanced)", {} },
        { "no plan lines", "Existing Power Schemes (* Active)\n------\n", {} },
        { "empty", "", {} },
        { "20,000 plan lines", long_listing, long_plans },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing succeeds for every case, even empty input. A line that does not fit the form
        // contributes no plan and causes no error.
        auto plans = velmora::parse_power_plan_list(c.output);
        ASSERT_TRUE(plans);
        EXPECT_EQ(*plans, c.plans);
    }
}

TEST(PowerPlans, ListingRunsPowercfgAndIgnoresItsExitCode)
{
    FakePrograms fakes;
    // Exit code 3 and the text on standard error are ignored, and the four plans from standard
    // output still come back.
    fakes.answer("powercfg", printing(fixture("list-en.txt"), 3, "warning"));
    auto plans = velmora::list_power_plans();
    ASSERT_TRUE(plans) << velmora::error_display(plans.error());
    EXPECT_EQ(plans->size(), 4u);
    // Listing passes exactly one argument, /list.
    EXPECT_EQ(fakes.calls("powercfg"), (std::vector<std::vector<std::string>> { { "/list" } }));
}

TEST(PowerPlans, ListingWithoutPlansIsEmptyNotAnError)
{
    FakePrograms fakes;
    // Empty output with a failing exit code and an error message is still a successful empty list,
    // which is written as [].
    fakes.answer("powercfg", printing("", 1, "Acceso denegado."));
    auto plans = velmora::list_power_plans();
    ASSERT_TRUE(plans) << velmora::error_display(plans.error());
    EXPECT_TRUE(plans->empty());
    EXPECT_EQ(velmora::write_power_plans(*plans), "[]");
}

TEST(PowerPlans, ListingReadsInvalidUtf8Output)
{
    FakePrograms fakes;
    // "GUID del plan de energ\xa1a: ... (Econom\xa1a)" as a code-page-850 console prints it.
    std::string line = "GUID del plan de energ\xa1" "a: 381b4222-f694-41f0-9685-ff5bb260df2e  (Ahorro\xa1) *\r\n";
    // The line is handed over as hex so that its bytes reach the parser unchanged, including the
    // lone bytes that are not valid UTF-8.
    std::string hex;
    for (unsigned char c : line)
        hex += fmt::format("{:02x}", c);
    FakeAnswer answer;
    answer.stdout_hex = hex;
    fakes.answer("powercfg", answer);
    auto plans = velmora::list_power_plans();
    ASSERT_TRUE(plans);
    ASSERT_EQ(plans->size(), 1u);
    // The invalid byte inside the parentheses becomes U+FFFD in the name. The one in the label
    // before the GUID does not stop the line from being read.
    EXPECT_EQ((*plans)[0].name, "Ahorro\uFFFD");
    EXPECT_TRUE((*plans)[0].active);
}

TEST(PowerPlans, MissingPowercfgIsAShellError)
{
    // With nothing on PATH, starting powercfg fails. Listing and activation both report the
    // system's message as a shell error.
    NoProgramsOnPath none;
    auto plans = velmora::list_power_plans();
    ASSERT_FALSE(plans);
    ASSERT_TRUE(plans.error().is<AppError::Shell>());
    EXPECT_EQ(velmora::error_display(plans.error()), "Comando del sistema fallido: No such file or directory (os error 2)");

    auto activated = velmora::activate_power_plan("381b4222-f694-41f0-9685-ff5bb260df2e");
    ASSERT_FALSE(activated);
    EXPECT_EQ(velmora::error_display(activated.error()), "Comando del sistema fallido: No such file or directory (os error 2)");
}

TEST(PowerPlans, ActivationPassesAWellFormedGuidUnchanged)
{
    // Any mix of upper- and lower-case hex passes and reaches powercfg exactly as given. No answer
    // is set, and activation still succeeds.
    const char* guids[] = {
        "381b4222-f694-41f0-9685-ff5bb260df2e",
        "381B4222-F694-41F0-9685-FF5BB260DF2E",
        "381b4222-F694-41f0-9685-ff5BB260df2e",
    };
    for (const char* guid : guids) {
        SCOPED_TRACE(guid);
        FakePrograms fakes;
        auto activated = velmora::activate_power_plan(guid);
        ASSERT_TRUE(activated) << velmora::error_display(activated.error());
        EXPECT_EQ(fakes.calls("powercfg"), (std::vector<std::vector<std::string>> { { "/setactive", guid } }));
    }
}

TEST(PowerPlans, ActivationRefusesAnythingButAGuidWithoutRunningPowercfg)
{
    // Each text is refused: braces, leading or trailing white space, a missing hyphen layout, one
    // digit short or over, a non-hex digit, appended shell text, a second line, or a trailing NUL.
    // The last text is built with length 37 so that its NUL is kept.
    const std::string refused[] = {
        "{381b4222-f694-41f0-9685-ff5bb260df2e}",
        "381b4222-f694-41f0-9685-ff5bb260df2e\n",
        "381b4222-f694-41f0-9685-ff5bb260df2e\r\n",
        " 381b4222-f694-41f0-9685-ff5bb260df2e",
        "381b4222-f694-41f0-9685-ff5bb260df2e ",
        "",
        "Equilibrado",
        "381b4222f69441f09685ff5bb260df2e",
        "381b4222-f694-41f0-9685-ff5bb260df2",
        "381b4222-f694-41f0-9685-ff5bb260df2e0",
        "381b4222-f694-41f0-9685-ff5bb260df2g",
        "381b4222-f694-41f0-9685-ff5bb260df2e & shutdown /s",
        "381b4222-f694-41f0-9685-ff5bb260df2e\n381b4222-f694-41f0-9685-ff5bb260df2e",
        std::string("381b4222-f694-41f0-9685-ff5bb260df2e\0", 37),
    };
    // One FakePrograms serves every case, so the final check shows that no refused text ever
    // reached powercfg.
    FakePrograms fakes;
    for (auto const& text : refused) {
        SCOPED_TRACE(platform::quoted(text));
        EXPECT_FALSE(velmora::is_power_plan_guid(text));
        auto activated = velmora::activate_power_plan(text);
        ASSERT_FALSE(activated);
        ASSERT_TRUE(activated.error().is<AppError::Parse>());
        EXPECT_EQ(velmora::error_display(activated.error()), "Parse: GUID inválido");
    }
    EXPECT_TRUE(fakes.calls("powercfg").empty());
}

TEST(PowerPlans, ActivationReportsTheExitCode)
{
    // The exit code appears inside Some(...) in the message, for 1 and 87 alike.
    const std::pair<int, const char*> cases[] = {
        { 1, "Comando del sistema fallido: powercfg /setactive salió con Some(1)" },
        { 87, "Comando del sistema fallido: powercfg /setactive salió con Some(87)" },
    };
    for (auto const& [code, text] : cases) {
        SCOPED_TRACE(code);
        FakePrograms fakes;
        fakes.answer("powercfg", printing("", code));
        auto activated = velmora::activate_power_plan("00000000-0000-0000-0000-000000000000");
        ASSERT_FALSE(activated);
        ASSERT_TRUE(activated.error().is<AppError::Shell>());
        EXPECT_EQ(velmora::error_display(activated.error()), text);
    }
}

TEST(PowerPlans, JsonIsACompactArrayInListingOrder)
{
    // The second name holds quotes, a backslash and a non-ASCII letter. The writer escapes the
    // quotes and the backslash, keeps the letter as UTF-8, keeps the GUID's case, and adds no
    // spaces between tokens.
    const std::vector<PowerPlan> plans {
        { "381b4222-f694-41f0-9685-ff5bb260df2e", "Equilibrado", true },
        { "A1841308-3541-4FAB-BC81-F71556F20B4A", "Plan \"nocturno\" \\ energía", false },
    };
    EXPECT_EQ(velmora::write_power_plans(plans),
        R"([{"guid":"381b4222-f694-41f0-9685-ff5bb260df2e","name":"Equilibrado","active":true},)"
        R"({"guid":"A1841308-3541-4FAB-BC81-F71556F20B4A","name":"Plan \"nocturno\" \\ energía","active":false}])");
    // Parsing the output back recovers the exact name, so the escaping round-trips.
    auto parsed = nlohmann::json::parse(velmora::write_power_plans(plans));
    EXPECT_EQ(parsed[1]["name"], "Plan \"nocturno\" \\ energía");
}
