/*
 * Unit tests for reading typed command arguments out of a JSON object, and for building the
 * elevated relaunch command string. The unsigned readers must accept only plain integer literals
 * that fit the target width. The text and settings readers must report failures with the command
 * and key named. Quote characters in a path must be doubled inside the single-quoted path.
 */
#include <gtest/gtest.h>

#include "args.hpp"
#include "commands.hpp"

TEST(CommandArgs, UnsignedArgumentsTakeOnlyIntegersInRange)
{
    struct Case {
        const char* args;
        std::optional<uint8_t> u8;
        std::optional<uint32_t> u32;
    };
    // A nullopt entry means the reader rejects the value. The row for 256 fits u32 but not u8, and
    // 4294967296 overflows both. The rows for 80.0 and 8e1 are rejected although their values are
    // whole, so the reader goes by the JSON literal's type, not its numeric value.
    const Case cases[] = {
        { R"({"n":80})", 80, 80 },
        { R"({"n":0})", 0, 0 },
        { R"({"n":255})", 255, 255 },
        { R"({"n":256})", std::nullopt, 256 },
        { R"({"n":4294967295})", std::nullopt, 4294967295u },
        { R"({"n":4294967296})", std::nullopt, std::nullopt },
        { R"({"n":-1})", std::nullopt, std::nullopt },
        { R"({"n":80.5})", std::nullopt, std::nullopt },
        { R"({"n":80.0})", std::nullopt, std::nullopt },
        { R"({"n":8e1})", std::nullopt, std::nullopt },
        { R"({"n":"80"})", std::nullopt, std::nullopt },
        { R"({"n":null})", std::nullopt, std::nullopt },
        { R"({"m":80})", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        auto args = nlohmann::json::parse(c.args);
        auto u8 = velmora::args::u8("set_charge_limit", args, "n");
        auto u32 = velmora::args::u32("history", args, "n");
        // Mapping the result to an optional makes any failure compare equal to nullopt whatever
        // its error text. The row's input is printed to identify a failing case.
        EXPECT_EQ(u8 ? std::optional(*u8) : std::nullopt, c.u8) << c.args;
        EXPECT_EQ(u32 ? std::optional(*u32) : std::nullopt, c.u32) << c.args;
    }
    // An out-of-range value yields a message naming the key, then the command, then the inner
    // reason. A missing key uses a shorter, different wording.
    auto args = nlohmann::json::parse(R"({"limit":256})");
    EXPECT_EQ(velmora::args::u8("set_charge_limit", args, "limit").error(),
        "invalid args `limit` for command `set_charge_limit`: invalid value: integer `256`, expected u8");
    EXPECT_EQ(velmora::args::u8("set_charge_limit", nlohmann::json::object(), "limit").error(),
        "command set_charge_limit missing required key limit");
}

TEST(CommandArgs, TextsAndSettings)
{
    auto args = nlohmann::json::parse(R"({"guid":"abc","n":1,"settings":{"startWithWindows":true}})");
    EXPECT_EQ(*velmora::args::text("set_active_power_plan", args, "guid"), "abc");
    // A number under a text key is rejected, not converted to text.
    EXPECT_FALSE(velmora::args::text("set_active_power_plan", args, "n"));
    auto settings = velmora::args::settings("save_settings", args, "settings");
    // The nested object holds one known key, so it fails on the next required field in order.
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), "invalid args `settings` for command `save_settings`: missing field `notifyLowBattery`");
}

TEST(RelaunchCommand, EveryKindOfSingleQuoteIsDoubled)
{
    EXPECT_EQ(velmora::elevated_start_command("/opt/velmora/velmora"), "Start-Process -FilePath '/opt/velmora/velmora' -Verb RunAs");
    EXPECT_EQ(velmora::elevated_start_command("C:\\Users\\O'Brien\\velmora.exe"),
        "Start-Process -FilePath 'C:\\Users\\O''Brien\\velmora.exe' -Verb RunAs");
    // Each of the four typographic single quote marks is doubled, just like the ASCII apostrophe
    // in the previous case.
    EXPECT_EQ(velmora::elevated_start_command("a\u2018b\u2019c\u201Ad\u201Be"),
        "Start-Process -FilePath 'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be' -Verb RunAs");
}
