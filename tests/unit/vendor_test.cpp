/*
 * Tests the charge-limit backends and what is built from them. RecordingBackend logs each backend
 * call, so build_vendor_info's order of asks can be checked. GenericBackend, LenovoBackend and
 * AsusBackend are exercised directly, with FakePrograms alive where a test must show that no
 * process is started. vendor_info_json's output and select_backend's choice by manufacturer text
 * are compared with literal expectations.
 */
#include <gtest/gtest.h>

#include "backends/asus.hpp"
#include "backends/backend.hpp"
#include "backends/generic.hpp"
#include "backends/lenovo.hpp"
#include "backends/select.hpp"
#include "support/fake_programs.hpp"

using velmora::AppError;
using velmora::GenericBackend;
using velmora::VendorInfo;
using velmora::VendorKind;

namespace {

// Records the order in which build_vendor_info asks.
class RecordingBackend final : public velmora::ChargeLimitBackend {
public:
    // Every current_limit call returns current unchanged, whether it holds a limit, nullopt or an
    // error.
    explicit RecordingBackend(velmora::Result<std::optional<uint8_t>> current) : m_current(std::move(current)) {}
    // Each override uses the comma operator: note runs first, its void result is discarded, and
    // the value after the comma is returned.
    VendorKind kind() const override { return note("kind"), VendorKind::Asus; }
    bool is_supported() const override { return note("is_supported"), true; }
    std::vector<uint8_t> supported_limits() const override { return note("supported_limits"), std::vector<uint8_t> { 60, 80, 100 }; }
    velmora::Result<std::optional<uint8_t>> current_limit() const override { return note("current_limit"), m_current; }
    velmora::Result<void> set_limit(uint8_t) const override { return note("set_limit"), velmora::Result<void> {}; }

    // Mutable because the overrides are const yet must append to it.
    mutable std::vector<std::string> asked;

private:
    void note(const char* name) const { asked.emplace_back(name); }
    velmora::Result<std::optional<uint8_t>> m_current;
};

}

TEST(VendorKind, NamesAndValues)
{
    EXPECT_EQ(velmora::vendor_kind_name(VendorKind::Lenovo), "lenovo");
    EXPECT_EQ(velmora::vendor_kind_name(VendorKind::Asus), "asus");
    EXPECT_EQ(velmora::vendor_kind_name(VendorKind::Generic), "generic");
    // Generic's numeric value is fixed at 2.
    EXPECT_EQ(static_cast<int>(VendorKind::Generic), 2);
    std::string out;
    // Writes the name as a JSON string, quotes included.
    velmora::write_vendor_kind(out, VendorKind::Asus);
    EXPECT_EQ(out, "\"asus\"");
}

TEST(GenericBackend, OffersNothingAndStartsNoProcess)
{
    velmora::testing::FakePrograms fakes;
    GenericBackend backend;
    EXPECT_EQ(backend.kind(), VendorKind::Generic);
    EXPECT_FALSE(backend.is_supported());
    EXPECT_TRUE(backend.supported_limits().empty());
    auto current = backend.current_limit();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(*current, std::nullopt);
    // set_limit fails with VendorUnsupported for every value, including the ends 0 and 255.
    // current_limit, by contrast, succeeds with nullopt.
    for (int limit : { 80, 5, 0, 255 }) {
        SCOPED_TRACE(limit);
        auto result = backend.set_limit(static_cast<uint8_t>(limit));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<AppError::VendorUnsupported>());
        EXPECT_EQ(velmora::error_display(result.error()), "Fabricante no soportado para esta operación");
    }
    // No powershell call is recorded.
    EXPECT_TRUE(fakes.calls("powershell").empty());
}

TEST(BuildVendorInfo, AsksTheBackendInOrderAndCopiesTheTexts)
{
    auto backend = std::make_shared<RecordingBackend>(std::optional<uint8_t> { 80 });
    auto info = velmora::build_vendor_info("ASUSTeK COMPUTER INC.", "ROG Zephyrus", backend);
    // Each of the four methods is asked once in this order, and set_limit is never called.
    EXPECT_EQ(backend->asked, (std::vector<std::string> { "kind", "is_supported", "supported_limits", "current_limit" }));
    EXPECT_EQ(info.vendor, VendorKind::Asus);
    EXPECT_EQ(info.manufacturer, "ASUSTeK COMPUTER INC.");
    EXPECT_EQ(info.model, "ROG Zephyrus");
    EXPECT_TRUE(info.charge_limit_supported);
    EXPECT_EQ(info.supported_limits, (std::vector<uint8_t> { 60, 80, 100 }));
    EXPECT_EQ(info.current_limit, 80);
}

TEST(BuildVendorInfo, AnErrorReadingTheLimitLeavesItEmpty)
{
    // An error from current_limit does not stop the build; only current_limit is left empty.
    auto backend = std::make_shared<RecordingBackend>(std::unexpected(AppError::shell("ATK no encontrada")));
    auto info = velmora::build_vendor_info("", "", backend);
    EXPECT_EQ(info.current_limit, std::nullopt);
    EXPECT_EQ(info.manufacturer, "");
    EXPECT_EQ(info.model, "");
}

TEST(BuildVendorInfo, OnAnotherMakersMachine)
{
    // Generic gives an empty limits array and a null current limit.
    auto info = velmora::build_vendor_info("Dell Inc.", "XPS 13", std::make_shared<const GenericBackend>());
    EXPECT_EQ(velmora::vendor_info_json(info),
        R"({"vendor":"generic","manufacturer":"Dell Inc.","model":"XPS 13","chargeLimitSupported":false,"supportedLimits":[],"currentLimit":null})");
}

TEST(BuildVendorInfo, WithoutPowershellLenovoAndAsusAreUnsupportedWithoutALimit)
{
    // No stand-ins: powershell cannot be started on this machine.
    for (velmora::SharedBackend backend : { velmora::SharedBackend(std::make_shared<const velmora::LenovoBackend>()),
             velmora::SharedBackend(std::make_shared<const velmora::AsusBackend>()) }) {
        SCOPED_TRACE(std::string(velmora::vendor_kind_name(backend->kind())));
        // The manufacturer text is only copied, so "LENOVO" serves both backends. Without
        // powershell both report no support and no current limit, yet both still list 60, 80 and
        // 100.
        auto info = velmora::build_vendor_info("LENOVO", "", backend);
        EXPECT_FALSE(info.charge_limit_supported);
        EXPECT_EQ(info.supported_limits, (std::vector<uint8_t> { 60, 80, 100 }));
        EXPECT_EQ(info.current_limit, std::nullopt);
    }
}

TEST(VendorInfoJson, WritesTheSixKeysInOrder)
{
    VendorInfo info { VendorKind::Lenovo, "LENOVO", "Legion \"5\" \\ Pro\n", true, { 60, 80, 100 }, 80 };
    EXPECT_EQ(velmora::vendor_info_json(info),
        R"({"vendor":"lenovo","manufacturer":"LENOVO","model":"Legion \"5\" \\ Pro\n","chargeLimitSupported":true,"supportedLimits":[60,80,100],"currentLimit":80})");
    info.current_limit = 100;
    info.model = "Año ñ";
    EXPECT_EQ(velmora::vendor_info_json(info),
        R"({"vendor":"lenovo","manufacturer":"LENOVO","model":"Año ñ","chargeLimitSupported":true,"supportedLimits":[60,80,100],"currentLimit":100})");
}

TEST(SelectBackend, ChoosesByTheMakersNameOnly)
{
    struct Case {
        const char* manufacturer;
        VendorKind kind;
    };
    // Only ASCII A to Z are lowered, then "lenovo" and "asus" are looked for anywhere in the text.
    // Lenovo wins when both appear, whatever their order. "ÁSUS" becomes "Ásus" and a fullwidth S
    // is not S, so neither contains "asus"; "LENOV0" has a zero.
    const Case cases[] = {
        { "LENOVO", VendorKind::Lenovo },
        { "lenovo", VendorKind::Lenovo },
        { "  Lenovo Group Ltd.  ", VendorKind::Lenovo },
        { "ASUSTeK COMPUTER INC.", VendorKind::Asus },
        { "Compañía aSuS Ltda", VendorKind::Asus },
        { "Asus and Lenovo", VendorKind::Lenovo },
        { "Dell Inc.", VendorKind::Generic },
        { "", VendorKind::Generic },
        { "LENOV0", VendorKind::Generic },
        // Only A to Z are lowered: a dotted capital I (U+0130) stays as it is.
        { "LENOVO\xC4\xB0", VendorKind::Lenovo },
        { "\xC3\x81SUS", VendorKind::Generic },     // "ÁSUS" lowers to "Ásus"
        { "A\xEF\xBC\xB3US", VendorKind::Generic }, // a fullwidth S
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.manufacturer);
        auto backend = velmora::select_backend(c.manufacturer);
        // A backend is returned for every text, empty and unknown makers included.
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->kind(), c.kind);
    }
}
