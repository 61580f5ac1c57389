/*
 * Checks how velmora finds the machine's maker and model. identify_system is run against a
 * MemoryWmi provider that answers one Win32_ComputerSystem query, against the Linux sysfs provider
 * over fixture trees, and against this machine's own DMI files. read_bios_registry_value is driven
 * through FakePrograms: its queued answers reply to runs of reg, and its recorded calls show the
 * arguments used. identify_system_at_startup combines both sources. It asks WMI on another thread,
 * turns to the registry values in a set order only when WMI fails, and prints a log record with
 * the texts in quoted form. ScopedWmiProvider keeps the chosen provider installed for the rest of
 * its scope, so each case builds its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/file.hpp"
#include "platform/testing/memory_wmi.hpp"
#include "platform/text.hpp"
#include "support/fake_programs.hpp"
#include "system.hpp"

using platform::WmiError;
using platform::testing::MemoryWmi;
using platform::testing::ScopedWmiProvider;
using platform::wmi::Null;
using platform::wmi::Row;
using velmora::SystemInfo;
using velmora::testing::FakeAnswer;
using velmora::testing::FakePrograms;

namespace {

// identify_system must send exactly this text. The answer registered at 103 is keyed on it, and
// 109 compares it with what MemoryWmi recorded.
constexpr const char* QUERY = "SELECT Manufacturer, Model, SystemFamily FROM Win32_ComputerSystem";
// The doubled backslash is C++ escaping, so the namespace is root\cimv2 with one backslash.
constexpr const char* CIMV2 = "root\\cimv2";

// Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. A missing
// fixture is reported by name and read as empty text, so the case still runs and fails on its
// values.
std::string fixture(const std::string& name)
{
    auto content = platform::read_file(std::string(VELMORA_FIXTURES_DIR) + "/reg/" + name);
    EXPECT_TRUE(content.has_value()) << name;
    return content.value_or("");
}

// A successful run of reg that prints the fixture's text, with exit code and stderr left as
// FakeAnswer initialises them.
FakeAnswer reg_prints(const std::string& fixture_name)
{
    FakeAnswer a;
    a.stdout_text = fixture(fixture_name);
    return a;
}

// reg's reply for a value that does not exist: the fixture's stderr text with exit code 1.
// read_bios_registry_value turns this into nullopt, as the "value missing" case shows.
FakeAnswer reg_not_found()
{
    FakeAnswer a;
    a.stderr_text = fixture("not_found.stderr.txt");
    a.exit_code = 1;
    return a;
}

// Turns each recorded reg call into its fourth argument, which is the value name after "/v" (see
// 173). A call with any other argument count becomes "<bad arguments>", so it shows up as a
// mismatch in the comparison instead of indexing past the end.
std::vector<std::string> asked_values(const FakePrograms& fakes)
{
    std::vector<std::string> out;
    for (auto const& call : fakes.calls("reg"))
        out.push_back(call.size() == 4 ? call[3] : "<bad arguments>");
    return out;
}

// Notes the thread that connects, then answers from the in-memory provider.
class ThreadNotingProvider final : public platform::wmi::Provider {
public:
    // Shares ownership of the MemoryWmi, so the rows registered on it stay reachable through this
    // provider.
    explicit ThreadNotingProvider(std::shared_ptr<MemoryWmi> inner) : m_inner(std::move(inner)) {}
    // Records the calling thread before delegating, so a test can tell which thread opened the
    // connection; a later call overwrites the earlier id.
    std::expected<std::unique_ptr<platform::wmi::Connection>, WmiError> connect(std::string_view name_space) override
    {
        thread = std::this_thread::get_id();
        return m_inner->connect(name_space);
    }
    // Stays a default-constructed id until connect runs, so comparing it with std::thread::id {}
    // tells whether connect ran at all.
    std::thread::id thread;

private:
    std::shared_ptr<MemoryWmi> m_inner;
};

// A missing or unreadable file gives the empty string, which is what identify_system reports for
// an absent field. The text is trimmed the same way identify_system trims its values.
std::string trimmed_file(const std::string& path)
{
    auto content = platform::read_file(path);
    return content ? std::string(platform::trim_white_space(*content)) : std::string();
}

}

TEST(IdentifySystem, ReadsMakerAndModelFromTheFirstRow)
{
    struct Case {
        const char* name;
        std::vector<Row> rows;
        SystemInfo expected;
    };
    // The rule under test: Model is used unless it trims to empty or is not text, in which case
    // SystemFamily is used. Values are trimmed, only the first row counts, and no row or absent
    // properties give empty fields. Null and the integer 7 read as nothing, so the "null and
    // non-text values" case gives "" and "Family".
    const Case cases[] = {
        { "model empty, family used", { Row { { "Manufacturer", std::string("LENOVO") }, { "Model", std::string("") }, { "SystemFamily", std::string("Legion 5 Pro") } } },
            { "LENOVO", "Legion 5 Pro" } },
        { "model present, family ignored", { Row { { "Manufacturer", std::string("LENOVO") }, { "Model", std::string("82JQ") }, { "SystemFamily", std::string("Legion") } } },
            { "LENOVO", "82JQ" } },
        { "blanks trimmed", { Row { { "Manufacturer", std::string("  ASUSTeK COMPUTER INC. \r\n") }, { "Model", std::string("\tZenbook 14 ") } } },
            { "ASUSTeK COMPUTER INC.", "Zenbook 14" } },
        { "null and non-text values", { Row { { "Manufacturer", Null {} }, { "Model", uint32_t(7) }, { "SystemFamily", std::string("Family") } } },
            { "", "Family" } },
        { "properties absent", { Row {} }, { "", "" } },
        { "no row", {}, { "", "" } },
        { "later rows ignored", { Row { { "Manufacturer", std::string("Dell Inc.") } }, Row { { "Manufacturer", std::string("LENOVO") } } },
            { "Dell Inc.", "" } },
    };
    // Each case builds a fresh MemoryWmi, so queries() and open_connections() count only this
    // case's call.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto wmi = MemoryWmi::create();
        wmi->answer(CIMV2, QUERY, c.rows);
        ScopedWmiProvider installed(wmi);
        auto info = velmora::identify_system();
        ASSERT_TRUE(info.has_value()) << velmora::error_display(info.error());
        EXPECT_EQ(info->manufacturer, c.expected.manufacturer);
        EXPECT_EQ(info->model, c.expected.model);
        // Exactly one query is sent, even when Model is empty and SystemFamily is used, because
        // the family comes from the same row.
        EXPECT_EQ(wmi->queries(), (std::vector<MemoryWmi::Query> { { CIMV2, QUERY } }));
        // The connection is closed again before identify_system returns, including in the cases
        // with no row.
        EXPECT_EQ(wmi->open_connections(), 0);
    }
}

TEST(IdentifySystem, ConnectionAndQueryFailuresAreWmiErrors)
{
    {
        auto wmi = MemoryWmi::create();
        // Connect fails here. error_display shows the HRESULT in hex behind a "WMI: " prefix.
        wmi->fail_connect(CIMV2, WmiError::hresult(0x80041003));
        ScopedWmiProvider installed(wmi);
        auto info = velmora::identify_system();
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(velmora::error_display(info.error()), "WMI: HRESULT Call failed with: 0x80041003");
    }
    {
        auto wmi = MemoryWmi::create();
        wmi->fail_query(CIMV2, QUERY, WmiError::hresult(0x80041010));
        ScopedWmiProvider installed(wmi);
        auto info = velmora::identify_system();
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(velmora::error_display(info.error()), "WMI: HRESULT Call failed with: 0x80041010");
        // The connection opened before the failing query is still closed.
        EXPECT_EQ(wmi->open_connections(), 0);
    }
}

TEST(IdentifySystem, ReadsTheDmiValuesThroughTheLinuxProvider)
{
    struct Case {
        const char* tree;
        SystemInfo expected;
    };
    // These follow the same fallback rule. laptop-charging has an empty product name in its tree,
    // so its family Zenbook becomes the model (see ComputerSystemFromDmi in wmi_linux_test.cpp).
    const Case cases[] = {
        { "laptop-charging", { "ASUSTeK COMPUTER INC.", "Zenbook" } },
        { "laptop-discharging", { "LENOVO", "20XW0026GE" } },
        { "desktop", { "Dell Inc.", "OptiPlex 7090" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tree);
        ScopedWmiProvider installed(platform::wmi::make_linux_provider(std::string(VELMORA_FIXTURES_DIR) + "/sysfs/" + c.tree));
        auto info = velmora::identify_system();
        ASSERT_TRUE(info.has_value()) << velmora::error_display(info.error());
        EXPECT_EQ(info->manufacturer, c.expected.manufacturer);
        EXPECT_EQ(info->model, c.expected.model);
    }
}

TEST(IdentifySystem, OnThisMachineGivesWhatTheDmiFilesHold)
{
    // Whatever this machine's firmware tables say, or nothing when it has none.
    auto info = velmora::identify_system();
    ASSERT_TRUE(info.has_value()) << velmora::error_display(info.error());
    EXPECT_EQ(info->manufacturer, trimmed_file("/sys/class/dmi/id/sys_vendor"));
    // Mirrors the rule with the real files: the product name, unless it trims to empty, in which
    // case the product family.
    auto model = trimmed_file("/sys/class/dmi/id/product_name");
    EXPECT_EQ(info->model, model.empty() ? trimmed_file("/sys/class/dmi/id/product_family") : model);
}

TEST(ReadBiosRegistryValue, RunsRegQueryForTheValue)
{
    FakePrograms fakes;
    fakes.answer("reg", reg_prints("system_manufacturer_lenovo.txt"));
    EXPECT_EQ(velmora::read_bios_registry_value("SystemManufacturer"), "LENOVO");
    auto calls = fakes.calls("reg");
    ASSERT_EQ(calls.size(), 1u);
    // The exact argument list: reg query on the BIOS key, then /v and the value name, with one
    // call per value.
    EXPECT_EQ(calls[0], (std::vector<std::string> { "query", "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", "/v", "SystemManufacturer" }));
}

TEST(ReadBiosRegistryValue, ReadsTheValueLineOfTheOutput)
{
    struct Case {
        const char* name;
        FakeAnswer answer;
        const char* value_name;
        std::optional<std::string> value;
    };
    // The value name must match whole: "SystemManufacturerX" is not taken for SystemManufacturer.
    // "bare" shows that a line with no indentation and ending in LF alone is read, and that a
    // following line is ignored.
    FakeAnswer unknown_line;
    unknown_line.stdout_text = "\r\nHKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS\r\n    SystemManufacturerX    REG_SZ    LENOVO\r\n\r\n";
    FakeAnswer bare;
    bare.stdout_text = "SystemFamily REG_SZ Legion\nsecond line";
    FakeAnswer invalid_utf8;
    invalid_utf8.stdout_hex = "53797374656d46616d696c79205245475f535a2041ff42"; // "SystemFamily REG_SZ A", 0xFF, "B"
    // Names match regardless of letter case, and only the plain string type is read, with text
    // after the type possibly empty. The expected "A\xEF\xBF\xBD" "B" is split into two literals
    // because a hex escape would otherwise swallow the B. EF BF BD is U+FFFD in UTF-8.
    const Case cases[] = {
        { "value", reg_prints("system_product_name.txt"), "SystemProductName", "20XW0026GE" },
        { "value name in another case", reg_prints("system_manufacturer_lower_case_name.txt"), "SystemManufacturer", "ASUSTeK COMPUTER INC." },
        { "nothing after the type is the empty text", reg_prints("system_product_name_empty.txt"), "SystemProductName", "" },
        { "expandable type skipped", reg_prints("system_manufacturer_expand_sz.txt"), "SystemManufacturer", std::nullopt },
        { "multi-string type skipped", reg_prints("system_manufacturer_multi_sz.txt"), "SystemManufacturer", std::nullopt },
        { "another name skipped", unknown_line, "SystemManufacturer", std::nullopt },
        { "line ends in LF alone", bare, "SystemFamily", "Legion" },
        { "invalid bytes replaced", invalid_utf8, "SystemFamily", "A\xEF\xBF\xBD" "B" },
        { "value missing: exit code 1", reg_not_found(), "SystemFamily", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FakePrograms per case, so its single queued answer serves this case's one call.
        FakePrograms fakes;
        fakes.answer("reg", c.answer);
        EXPECT_EQ(velmora::read_bios_registry_value(c.value_name), c.value);
    }
}

TEST(ReadBiosRegistryValue, WithoutRegOnThePathGivesNone)
{
    // With no FakePrograms alive, the real reg is looked for. Where it cannot be started, the
    // result is nullopt rather than an error.
    EXPECT_EQ(velmora::read_bios_registry_value("SystemManufacturer"), std::nullopt);
}

TEST(StartupIdentification, RunsIdentifySystemOnAThreadOfItsOwnAndLogsTheResult)
{
    // Created only to show that reg is never run when WMI answers.
    FakePrograms fakes;
    auto wmi = MemoryWmi::create();
    wmi->answer(CIMV2, QUERY, { Row { { "Manufacturer", std::string("LENOVO") }, { "Model", std::string("82JQ") } } });
    auto provider = std::make_shared<ThreadNotingProvider>(wmi);
    ScopedWmiProvider installed(provider);
    testing::internal::CaptureStdout();
    auto info = velmora::identify_system_at_startup();
    auto logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info.manufacturer, "LENOVO");
    EXPECT_EQ(info.model, "82JQ");
    // A non-default id means connect ran. Being different from this thread means identify_system
    // ran on another thread and its result was handed back.
    EXPECT_NE(provider->thread, std::thread::id {});
    EXPECT_NE(provider->thread, std::this_thread::get_id());
    EXPECT_TRUE(fakes.calls("reg").empty());
    EXPECT_NE(logged.find("[velmora_lib][INFO] sistema detectado: manufacturer=\"LENOVO\" model=\"82JQ\"\n"), std::string::npos) << logged;
    // A successful WMI answer logs no warning.
    EXPECT_EQ(logged.find("WARN"), std::string::npos);
}

TEST(StartupIdentification, NoRowIsTakenAsItIsWithoutTheRegistry)
{
    FakePrograms fakes;
    auto wmi = MemoryWmi::create();
    // An empty row set counts as success, unlike the connect failure at 276. The fields stay empty
    // and the registry is never asked.
    wmi->answer(CIMV2, QUERY, {});
    ScopedWmiProvider installed(wmi);
    testing::internal::CaptureStdout();
    auto info = velmora::identify_system_at_startup();
    auto logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info.manufacturer, "");
    EXPECT_EQ(info.model, "");
    EXPECT_TRUE(fakes.calls("reg").empty());
    EXPECT_NE(logged.find("[velmora_lib][INFO] sistema detectado: manufacturer=\"\" model=\"\"\n"), std::string::npos) << logged;
    // Empty manufacturer text selects the Generic backend.
    EXPECT_EQ(velmora::select_backend(info.manufacturer)->kind(), velmora::VendorKind::Generic);
}

TEST(StartupIdentification, AWmiFailureFallsBackToTheRegistryInOrder)
{
    struct Case {
        const char* name;
        std::vector<FakeAnswer> answers; // SystemManufacturer, SystemProductName, SystemFamily
        std::vector<std::string> asked;
        SystemInfo expected;
    };
    const Case cases[] = {
        { "product name present: no family asked",
            { reg_prints("system_manufacturer_lenovo.txt"), reg_prints("system_product_name.txt") },
            { "SystemManufacturer", "SystemProductName" }, { "LENOVO", "20XW0026GE" } },
        { "product name empty: family asked",
            { reg_prints("system_manufacturer_lenovo.txt"), reg_prints("system_product_name_empty.txt"), reg_prints("system_family.txt") },
            { "SystemManufacturer", "SystemProductName", "SystemFamily" }, { "LENOVO", "ThinkPad X1 Carbon Gen 9" } },
        { "product name missing: family asked",
            { reg_not_found(), reg_not_found(), reg_prints("system_family.txt") },
            { "SystemManufacturer", "SystemProductName", "SystemFamily" }, { "", "ThinkPad X1 Carbon Gen 9" } },
        { "nothing found", { reg_not_found(), reg_not_found(), reg_not_found() },
            { "SystemManufacturer", "SystemProductName", "SystemFamily" }, { "", "" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fakes;
        // Answer i is bound to the i-th reg call, so the answers must be listed in the order
        // identify_system_at_startup asks.
        for (size_t i = 0; i < c.answers.size(); ++i)
            fakes.answer("reg", c.answers[i], static_cast<int>(i));
        auto wmi = MemoryWmi::create();
        // Every case fails at connect, so the registry fallback always runs.
        wmi->fail_connect(CIMV2, WmiError::hresult(0x80070005));
        ScopedWmiProvider installed(wmi);
        testing::internal::CaptureStdout();
        auto info = velmora::identify_system_at_startup();
        auto logged = testing::internal::GetCapturedStdout();
        // SystemFamily is asked only when the product name is empty or missing. A missing
        // manufacturer does not stop the later asks.
        EXPECT_EQ(asked_values(fakes), c.asked);
        EXPECT_EQ(info.manufacturer, c.expected.manufacturer);
        EXPECT_EQ(info.model, c.expected.model);
        auto warning = logged.find("[velmora_lib][WARN] identify_system falló; probando fallback por registro\n");
        auto record = logged.find(fmt::format("[velmora_lib][INFO] sistema detectado: manufacturer=\"{}\" model=\"{}\"\n",
            c.expected.manufacturer, c.expected.model));
        EXPECT_NE(warning, std::string::npos) << logged;
        EXPECT_NE(record, std::string::npos) << logged;
        // The warning must come before the record of the result.
        EXPECT_LT(warning, record);
        // The error's own text is not logged.
        EXPECT_EQ(logged.find("0x80070005"), std::string::npos);
    }
}

TEST(StartupIdentification, TheRecordShowsTextsInQuotedForm)
{
    auto wmi = MemoryWmi::create();
    // The explicit length 9 keeps the embedded NUL: a, tab, b, 0x01, NUL, c, the two bytes of
    // U+00A0, and d.
    wmi->answer(CIMV2, QUERY, { Row { { "Manufacturer", std::string("Compañía \"Ñ\" \\ S.A.") }, { "Model", std::string("a\tb\x01\0c\u00a0d", 9) } } });
    ScopedWmiProvider installed(wmi);
    testing::internal::CaptureStdout();
    (void)velmora::identify_system_at_startup();
    auto logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("sistema detectado: manufacturer=\"Compañía \\\"Ñ\\\" \\\\ S.A.\" model=\"a\\tb\\u{1}\\0c\\u{a0}d\"\n"), std::string::npos) << logged;
}
