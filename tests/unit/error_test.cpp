/*
 * Tests AppError's text forms. Each DisplayCase pairs an error with its expected display and debug
 * strings, checked through error_display, error_debug and fmt formatting alike. The other tests
 * check four things: only the io variant carries a source with its system code; the JSON form is
 * one quoted string of the display text; error_from_wmi keeps the WMI client's wording.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.hpp"

using velmora::AppError;

namespace {

// One row of the table; name goes into SCOPED_TRACE so a failure says which row broke.
struct DisplayCase {
    const char* name;
    AppError error;
    std::string display;
    std::string debug;
};

}

TEST(AppError, DisplayAndDebugFormsOfEveryVariant)
{
    // Besides one row per variant, edge inputs: an empty shell text, an empty allowed list printed
    // as [], and text with quotes, backslash and newline, which display keeps raw while debug
    // escapes.
    const DisplayCase cases[] = {
        { "wmi", AppError::wmi("HRESULT Call failed with: 0x80041010"), "WMI: HRESULT Call failed with: 0x80041010",
            R"(Wmi("HRESULT Call failed with: 0x80041010"))" },
        { "shell empty", AppError::shell(""), "Comando del sistema fallido: ", R"(Shell(""))" },
        { "vendor", AppError::vendor_unsupported(), "Fabricante no soportado para esta operación", "VendorUnsupported" },
        { "limit", AppError::invalid_limit(30, { 60, 80, 100 }), "Valor de límite no soportado (30). Permitidos: [60, 80, 100]",
            "InvalidLimit(30, [60, 80, 100])" },
        { "limit empty list", AppError::invalid_limit(255, {}), "Valor de límite no soportado (255). Permitidos: []",
            "InvalidLimit(255, [])" },
        { "parse", AppError::parse("GUID inválido"), "Parse: GUID inválido", R"(Parse("GUID inválido"))" },
        { "other", AppError::other("BatteryStaticData no disponible"), "BatteryStaticData no disponible",
            R"(Other("BatteryStaticData no disponible"))" },
        { "other quotes", AppError::other("a \"b\"\\\n"), "a \"b\"\\\n", R"(Other("a \"b\"\\\n"))" },
        { "io custom", AppError::io(std::string("disco lleno")), "IO: disco lleno", R"(Io(Custom { error: "disco lleno" }))" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmora::error_display(c.error), c.display);
        EXPECT_EQ(velmora::error_debug(c.error), c.debug);
        // Formatting through fmt must give exactly the display text, not the debug form.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
    }
}

TEST(AppError, IoShowsTheSystemMessageAndCode)
{
    auto error = AppError::io(std::error_code(EACCES, std::system_category()));
    // The display joins the system category's message with the raw code number as "(os error N)".
    EXPECT_EQ(velmora::error_display(error), fmt::format("IO: Permission denied (os error {})", EACCES));
    ASSERT_TRUE(velmora::error_source(error).has_value());
    EXPECT_EQ(velmora::error_source(error)->code.value(), EACCES);
}

TEST(AppError, OnlyIoHasASource)
{
    // Every non-io variant, each printed in debug form when the check fails.
    for (auto const& error : { AppError::wmi("x"), AppError::shell("x"), AppError::vendor_unsupported(),
             AppError::invalid_limit(1, {}), AppError::parse("x"), AppError::other("x") })
        EXPECT_FALSE(velmora::error_source(error).has_value()) << velmora::error_debug(error);
}

TEST(AppError, JsonFormIsOneStringWithTheDisplayText)
{
    EXPECT_EQ(velmora::error_to_json(AppError::other("BatteryStaticData no disponible")), R"("BatteryStaticData no disponible")");
    // Non-ASCII stays as UTF-8, not as a \u escape.
    EXPECT_EQ(velmora::error_to_json(AppError::vendor_unsupported()), "\"Fabricante no soportado para esta operación\"");
    // JSON escapes the newline and quotes but leaves the accented letter as is.
    EXPECT_EQ(velmora::error_to_json(AppError::shell("línea\n\"x\"")), R"("Comando del sistema fallido: línea\n\"x\"")");
}

TEST(AppError, FromWmiKeepsTheClientText)
{
    auto error = velmora::error_from_wmi(platform::WmiError::hresult(0x80041010));
    EXPECT_EQ(velmora::error_display(error), "WMI: HRESULT Call failed with: 0x80041010");
    // The HRESULT is printed in hex without zero padding, so 0x1 stays 0x1.
    EXPECT_EQ(velmora::error_display(velmora::error_from_wmi(platform::WmiError::hresult(0x1))), "WMI: HRESULT Call failed with: 0x1");
    EXPECT_EQ(velmora::error_display(velmora::error_from_wmi(platform::WmiError("Invalid query"))), "WMI: Invalid query");
}
