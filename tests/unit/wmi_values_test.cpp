/*
 * Checks the helpers that turn WMI variants into numbers and text, look up a row's property, clamp
 * doubles into integer ranges and open the root\wmi namespace. The table tests wrap each case in
 * SCOPED_TRACE, so a failure names its case. The namespace test installs a MemoryWmi through
 * ScopedWmiProvider and then checks the connections that the in-memory provider recorded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/memory_wmi.hpp"
#include "wmi_values.hpp"

using platform::wmi::Variant;

namespace {

// One conversion case. A nullopt in expected means that kind of value must not be turned into a
// number.
struct NumberCase {
    const char* name;
    Variant value;
    std::optional<double> expected;
};

// Builds a shared, immutable row with one property, so the Object variant has real contents and is
// still rejected.
std::shared_ptr<const platform::wmi::Row> one_property_row()
{
    return std::make_shared<const platform::wmi::Row>(platform::wmi::Row { { "a", Variant(int32_t(1)) } });
}

}

TEST(VariantToF64, EveryKindOfValue)
{
    // Signed integers from 16 bits up, both float widths and every unsigned width convert. An
    // int8, a bool, text, arrays, objects, interfaces, Empty and Null give nullopt, even when the
    // text holds digits such as "42".
    const NumberCase cases[] = {
        { "empty", Variant(platform::wmi::Empty {}), std::nullopt },
        { "null", Variant(platform::wmi::Null {}), std::nullopt },
        { "text", Variant(std::string("42")), std::nullopt },
        { "i8", Variant(int8_t(-5)), std::nullopt },
        { "i16", Variant(int16_t(-300)), -300.0 },
        { "i32", Variant(int32_t(-8000)), -8000.0 },
        { "i64", Variant(int64_t(1) << 40), 1099511627776.0 },
        { "f32", Variant(2.5f), 2.5 },
        { "f64", Variant(-0.125), -0.125 },
        { "bool", Variant(true), std::nullopt },
        { "u8", Variant(uint8_t(255)), 255.0 },
        { "u16", Variant(uint16_t(65535)), 65535.0 },
        { "u32", Variant(uint32_t(4294967295u)), 4294967295.0 },
        { "u64", Variant(uint64_t(71582788)), 71582788.0 },
        { "array", Variant(platform::wmi::Array { Variant(int32_t(1)) }), std::nullopt },
        { "interface", Variant(platform::wmi::Unknown {}), std::nullopt },
        { "object", Variant(platform::wmi::Object { one_property_row() }), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact equality works here because every expected value is exactly representable as a
        // double, 2^40 included.
        EXPECT_EQ(velmora::variant_to_f64(&c.value), c.expected);
    }
    // A null pointer is handled like a missing value.
    EXPECT_EQ(velmora::variant_to_f64(nullptr), std::nullopt);
}

// NaN needs its own test because NaN never compares equal, so the table's EXPECT_EQ could not
// check it. The value must come back as a present NaN, not as nullopt.
TEST(VariantToF64, KeepsNaNOfAFloat)
{
    Variant nan(std::numeric_limits<double>::quiet_NaN());
    auto value = velmora::variant_to_f64(&nan);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
}

TEST(WmiString, TrimsTextsAndEmptiesEverythingElse)
{
    struct Case {
        const char* name;
        Variant value;
        std::string expected;
    };
    // Only std::string values yield text. Leading and trailing whitespace is stripped, including
    // U+00A0, U+3000, U+2009 and U+0085. U+200B does not count as whitespace and stays, and inner
    // spaces survive.
    const Case cases[] = {
        { "plain", Variant(std::string("LGC")), "LGC" },
        { "blanks", Variant(std::string("  SMP  \t\r\n")), "SMP" },
        { "inner blanks kept", Variant(std::string(" Dell Inc. ")), "Dell Inc." },
        { "unicode spaces", Variant(std::string("\u00a0\u3000ASUSTeK\u2009\u0085")), "ASUSTeK" },
        { "non-space unicode kept", Variant(std::string("\u200bÑandú\u200b")), "\u200bÑandú\u200b" },
        { "only blanks", Variant(std::string(" \u00a0 ")), "" },
        { "empty text", Variant(std::string()), "" },
        { "number", Variant(uint32_t(12345)), "" },
        { "null", Variant(platform::wmi::Null {}), "" },
        { "empty", Variant(platform::wmi::Empty {}), "" },
        { "array of text", Variant(platform::wmi::Array { Variant(std::string("x")) }), "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmora::wmi_string(&c.value), c.expected);
    }
    EXPECT_EQ(velmora::wmi_string(nullptr), "");
}

TEST(WmiProperty, FindsByExactName)
{
    platform::wmi::Row row { { "SerialNumber", Variant(std::string("123")) } };
    ASSERT_NE(velmora::wmi_property(row, "SerialNumber"), nullptr);
    // Lookup is exact, so a prefix of the name finds nothing.
    EXPECT_EQ(velmora::wmi_property(row, "Serial"), nullptr);
}

TEST(SaturatingConversions, TruncateAndSaturate)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        uint32_t u32;
        int64_t i64;
    };
    // Both conversions truncate toward zero, so -12.5 becomes -12 as i64 but 0 as u32, and NaN
    // becomes 0. Values past a range clamp to its end: 4294967296.0 becomes 4294967295 as u32 but
    // stays 4294967296 as i64.
    const Case cases[] = {
        { 0.0, 0, 0 },
        { 11.9, 11, 11 },
        { -0.9, 0, 0 },
        { -12.5, 0, -12 },
        { nan, 0, 0 },
        { 4294967295.0, 4294967295u, 4294967295 },
        { 4294967296.0, 4294967295u, 4294967296 },
        { 1e30, 4294967295u, std::numeric_limits<int64_t>::max() },
        { -1e30, 0, std::numeric_limits<int64_t>::min() },
        { inf, 4294967295u, std::numeric_limits<int64_t>::max() },
        { -inf, 0, std::numeric_limits<int64_t>::min() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(velmora::saturating_u32(c.value), c.u32);
        EXPECT_EQ(velmora::saturating_i64(c.value), c.i64);
    }
}

TEST(OpenWmiNamespaceWmi, ConnectsToRootWmiOrGivesTheClientText)
{
    auto wmi = platform::testing::MemoryWmi::create();
    platform::testing::ScopedWmiProvider installed(wmi);
    // No namespace has been added yet, so the connection is refused and the error text carries the
    // provider's HRESULT.
    auto refused = velmora::open_wmi_namespace_wmi();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(velmora::error_debug(refused.error()), R"(Wmi("HRESULT Call failed with: 0x8004100E"))");

    wmi->add_namespace("root\\wmi");
    auto opened = velmora::open_wmi_namespace_wmi();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(wmi->open_connections(), 1);
    // connections() lists both attempts, the refused one included, while open_connections() counts
    // just one.
    EXPECT_EQ(wmi->connections(), (std::vector<std::string> { "root\\wmi", "root\\wmi" }));
}
