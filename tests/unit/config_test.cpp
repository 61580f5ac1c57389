/*
 * Unit tests for settings serialization, parsing, loading and saving. They check byte-exact
 * indented default output and the compact output, and that both round-trip. They check which JSON
 * shapes the reader accepts or rejects, and which message fragment each rejection carries. Loading
 * must fall back to defaults without touching a bad file, while saving creates folders, reports IO
 * failures and leaves the previous file readable after a failed write. The helpers build test
 * input either as an object of the eleven required keys plus appended text, or as a positional
 * array of the first n values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>

#include "config.hpp"
#include "platform/file.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

using velmora::AppSettings;
using velmora::default_settings;
using velmora::read_settings;

namespace {

// Expected indented output for default_settings(). It has a two-space indent and fixed key order,
// writes empty optionals as null, and has no trailing newline: one brace line, fourteen key lines
// and a closing brace line.
constexpr const char* DEFAULT_FILE = "{\n"
                                     "  \"chargeLimit\": null,\n"
                                     "  \"startWithWindows\": false,\n"
                                     "  \"notifyLowBattery\": true,\n"
                                     "  \"lowBatteryThreshold\": 20,\n"
                                     "  \"notifyFullCharge\": true,\n"
                                     "  \"notifyHighTemp\": false,\n"
                                     "  \"highTempThreshold\": 45,\n"
                                     "  \"theme\": \"dark\",\n"
                                     "  \"language\": \"es\",\n"
                                     "  \"startMinimized\": false,\n"
                                     "  \"minimizeToTray\": true,\n"
                                     "  \"autoSwitchPowerPlan\": false,\n"
                                     "  \"powerPlanOnAc\": null,\n"
                                     "  \"powerPlanOnBattery\": null\n"
                                     "}";

// The eleven required keys, with values that differ from the defaults.
constexpr const char* REQUIRED = R"("startWithWindows":true,"notifyLowBattery":false,"lowBatteryThreshold":15,)"
                                 R"("notifyFullCharge":false,"notifyHighTemp":true,"highTempThreshold":50,"theme":"light",)"
                                 R"("language":"en","startMinimized":true,"minimizeToTray":false,"autoSwitchPowerPlan":true)";

// The extra text is spliced directly after the last required pair, so a non-empty argument must
// begin with a comma.
std::string object_with(std::string extra) { return "{" + std::string(REQUIRED) + extra + "}"; }

// The first fourteen values follow field order, from chargeLimit (80) to powerPlanOnBattery
// (null), and match REQUIRED for the required keys. The fifteenth value is surplus, used to build
// an over-long array. For example, array_of(2) gives "[80,true]".
std::string array_of(int n)
{
    const char* values[] = { "80", "true", "false", "15", "false", "true", "50", "\"light\"", "\"en\"", "true", "false", "true",
        "\"381b4222-f694-41f0-9685-ff5bb260df2e\"", "null", "0" };
    std::string out = "[";
    // n must stay at or below fifteen, the size of values.
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + std::string(values[i]);
    return out + "]";
}

}

TEST(Settings, DefaultFileIsSixteenLinesByteForByte)
{
    // The string writer and the file saved by save_settings_file must match byte for byte, so the
    // file gets nothing added around the text.
    EXPECT_EQ(velmora::write_settings_indented(default_settings()), DEFAULT_FILE);
    velmora::testing::TempDir dir;
    ASSERT_TRUE(velmora::save_settings_file(dir.path(), default_settings()));
    EXPECT_EQ(*platform::read_file(dir.path() / "settings.json"), DEFAULT_FILE);
}

TEST(Settings, CompactFormHasNoBlanks)
{
    AppSettings s = default_settings();
    s.charge_limit = 80;
    // Embedded double quotes must come out backslash-escaped, while the non-ASCII letter stays as
    // raw UTF-8.
    s.theme = "tema \"raro\" ñ";
    s.power_plan_on_ac = "381b4222-f694-41f0-9685-ff5bb260df2e";
    EXPECT_EQ(velmora::write_settings_compact(s),
        R"({"chargeLimit":80,"startWithWindows":false,"notifyLowBattery":true,"lowBatteryThreshold":20,)"
        R"("notifyFullCharge":true,"notifyHighTemp":false,"highTempThreshold":45,"theme":"tema \"raro\" ñ","language":"es",)"
        R"("startMinimized":false,"minimizeToTray":true,"autoSwitchPowerPlan":false,)"
        R"("powerPlanOnAc":"381b4222-f694-41f0-9685-ff5bb260df2e","powerPlanOnBattery":null})");
}

TEST(Settings, WrittenRecordsReadBackUnchanged)
{
    // Boundary values: 255 and 0 are the u8 limits, the language keeps its surrounding blanks
    // untrimmed, and an empty plan string must stay present rather than read back as null.
    AppSettings s = default_settings();
    s.charge_limit = 255;
    s.low_battery_threshold = 0;
    s.language = "  sin recortar\t";
    s.power_plan_on_battery = "";
    for (auto const& text : { velmora::write_settings_indented(s), velmora::write_settings_compact(s) }) {
        auto back = read_settings(std::string_view(text));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, s);
    }
}

TEST(Settings, ReaderAcceptsTheseForms)
{
    struct Case {
        const char* name;
        std::string text;
    };
    // Every accepted form must yield a threshold of 15 and the theme light. Unknown keys are
    // ignored even when repeated, holding nested values, or differing from a known key only by
    // case. An array is read positionally when it has exactly fourteen elements.
    const Case cases[] = {
        { "optional keys absent", object_with("") },
        { "optional keys null", object_with(R"(,"chargeLimit":null,"powerPlanOnAc":null,"powerPlanOnBattery":null)") },
        { "unknown key with any value", object_with(R"(,"extra":{"a":[1,{"b":null}]},"ChargeLimit":"x")") },
        { "unknown key twice", object_with(R"(,"extra":1,"extra":2)") },
        { "white space around", " \t\r\n" + object_with("") + "\n \t" },
        { "array of fourteen", array_of(14) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = read_settings(std::string_view(c.text));
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->low_battery_threshold, 15);
        EXPECT_EQ(s->theme, "light");
    }
    // Absent optional keys read back as empty. A null in the array's last position also reads as
    // empty, while the thirteenth position supplies the plan GUID.
    auto s = read_settings(std::string_view(object_with("")));
    EXPECT_FALSE(s->charge_limit);
    EXPECT_FALSE(s->power_plan_on_ac);
    auto a = read_settings(std::string_view(array_of(14)));
    EXPECT_EQ(a->charge_limit, 80);
    EXPECT_EQ(a->power_plan_on_ac, "381b4222-f694-41f0-9685-ff5bb260df2e");
    EXPECT_FALSE(a->power_plan_on_battery);
}

TEST(Settings, ReaderRejectsTheseForms)
{
    struct Case {
        const char* name;
        std::string text;
        const char* message; // part of the reader's message
    };
    // Swaps the lowBatteryThreshold value. No earlier required value contains "15", so the first
    // match is that field.
    auto with_threshold = [&](const char* value) {
        std::string t = object_with("");
        return t.replace(t.find("15"), 2, value);
    };
    // An empty message fragment is found at offset 0 of any error text, so those rows only require
    // rejection. In the bool-as-number row, offset 20 is the brace plus the 19 characters of the
    // quoted key and its colon, which lands on true; "1   " keeps the length. A repeated known key
    // is rejected, unlike a repeated unknown key. A thirteen-element array that drops chargeLimit
    // fails because arrays carry no names.
    const Case cases[] = {
        { "empty object", "{}", "missing field `startWithWindows`" },
        { "threshold 300", with_threshold("300"), "invalid value: integer `300`, expected u8" },
        { "threshold -1", with_threshold("-1"), "invalid value: integer `-1`, expected u8" },
        { "threshold 20.0", with_threshold("20.0"), "invalid type: floating point `20.0`, expected u8" },
        { "threshold 2e1", with_threshold("2e1"), "expected u8" },
        { "threshold as text", with_threshold("\"20\""), "invalid type: string \"20\", expected u8" },
        { "threshold null", with_threshold("null"), "invalid type: null, expected u8" },
        { "bool as number", object_with("").replace(1 + 19, 4, "1   "), "expected a boolean" },
        { "duplicate key", object_with(R"(,"theme":"dark")"), "duplicate field `theme`" },
        { "trailing text", object_with("") + " x", "" },
        { "byte-order mark", "\xEF\xBB\xBF" + object_with(""), "" },
        { "no value", "  ", "" },
        { "top-level number", "42", "expected struct AppSettings" },
        { "top-level null", "null", "expected struct AppSettings" },
        { "array of thirteen", array_of(13), "invalid length 13, expected struct AppSettings with 14 elements" },
        { "array of fifteen", array_of(15), "invalid length 15" },
        { "array with optional left out", "[true,false,15,false,true,50,\"l\",\"e\",true,false,true,null,null]", "" },
        { "charge limit as text", object_with(R"(,"chargeLimit":"80")"), "expected u8" },
        { "plan as number", object_with(R"(,"powerPlanOnAc":1)"), "expected a string" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = read_settings(std::string_view(c.text));
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().find(c.message), std::string::npos) << s.error();
    }
}

TEST(Settings, ReaderWorksOnParsedValues)
{
    // The reader also takes an already parsed value. Its error is the bare reason, without any
    // command prefix.
    auto value = nlohmann::json::parse(array_of(14));
    auto s = read_settings(value);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->charge_limit, 80);
    auto bad = nlohmann::json::parse(R"({"startWithWindows":true})");
    EXPECT_EQ(read_settings(bad).error(), "missing field `notifyLowBattery`");
}

TEST(Settings, KeysMatchExactly)
{
    // 14, one past the last field index, signals no match. Matching is case-sensitive and does not
    // trim.
    EXPECT_EQ(velmora::settings_field_index("chargeLimit"), 0u);
    EXPECT_EQ(velmora::settings_field_index("powerPlanOnBattery"), 13u);
    EXPECT_EQ(velmora::settings_field_index("chargelimit"), 14u);
    EXPECT_EQ(velmora::settings_field_index(" theme"), 14u);
}

TEST(Settings, LoadFallsBackToDefaultsAndWritesNothing)
{
    velmora::testing::TempDir dir;
    // With no file present, defaults come back and no file is created.
    EXPECT_EQ(velmora::load_settings(dir.path()), default_settings());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

    // Rejected contents: an empty object, an out-of-range threshold, bytes that are not JSON, and
    // an empty file. Each must give defaults and leave the file byte-identical.
    const std::string bad_files[] = { "{}", object_with("").replace(object_with("").find("15"), 2, "300"), "\xff\xfe", "" };
    for (auto const& text : bad_files) {
        std::ofstream(dir.path() / "settings.json") << text;
        EXPECT_EQ(velmora::load_settings(dir.path()), default_settings());
        EXPECT_EQ(*platform::read_file(dir.path() / "settings.json"), text) << "a rejected file stays untouched";
    }
    std::filesystem::remove(dir.path() / "settings.json");
    // If load opened this pipe for reading, the call would block forever, since no writer ever
    // opens it.
    ASSERT_EQ(::mkfifo((dir.path() / "settings.json").c_str(), 0644), 0);
    EXPECT_EQ(velmora::load_settings(dir.path()), default_settings()) << "a FIFO is neither waited on nor read";
    std::filesystem::remove(dir.path() / "settings.json");

    // Only known fields survive loading, so saving the loaded record drops the unknown key.
    std::ofstream(dir.path() / "settings.json") << object_with(R"(,"extra":1)");
    auto loaded = velmora::load_settings(dir.path());
    EXPECT_EQ(loaded.theme, "light");
    ASSERT_TRUE(velmora::save_settings_file(dir.path(), loaded));
    EXPECT_EQ(platform::read_file(dir.path() / "settings.json")->find("extra"), std::string::npos);
}

TEST(Settings, SaveCreatesTheFolderAndReportsIo)
{
    velmora::testing::TempDir dir;
    auto nested = dir.path() / "a" / "b";
    // Both missing folder levels must be created.
    ASSERT_TRUE(velmora::save_settings_file(nested, default_settings()));
    EXPECT_TRUE(std::filesystem::exists(nested / "settings.json"));

    // A regular file sits where a folder is needed, so creating the path below it fails and must
    // surface as an Io error whose display text starts with "IO: ".
    std::ofstream(dir.path() / "file") << "x";
    auto failed = velmora::save_settings_file(dir.path() / "file" / "sub", default_settings());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<velmora::AppError::Io>());
    EXPECT_TRUE(velmora::error_display(failed.error()).starts_with("IO: "));
}

TEST(Settings, FailedWriteLeavesThePreviousFileIntact)
{
    velmora::testing::TempDir dir;
    AppSettings s = default_settings();
    s.theme = "previo";
    ASSERT_TRUE(velmora::save_settings_file(dir.path(), s));
    // A 4096-character theme pushes the file past the 1024-byte limit set below, so the write
    // fails partway through.
    s.theme = std::string(4096, 'x');
    {
        // Scoping the limit lifts it before the reload below.
        velmora::testing::FileSizeLimit limit(1024);
        auto failed = velmora::save_settings_file(dir.path(), s);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is<velmora::AppError::Io>());
    }
    // The earlier theme still loads, so a failed save neither truncates nor partly replaces the
    // existing file.
    EXPECT_EQ(velmora::load_settings(dir.path()).theme, "previo");
    // No temporary file is left behind; the lock file stays for good.
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    // Only the settings file and its lock file may remain in the folder.
    EXPECT_EQ(names, (std::set<std::string> { "settings.json", ".settings.json.lock" }));
}
