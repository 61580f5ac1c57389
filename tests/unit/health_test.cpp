/*
 * Checks how read_battery_health turns the answers to three WMI queries into a BatteryHealth, and
 * how write_battery_health prints one as JSON. Firmware holds the answer to each query, plus an
 * optional connect failure. read() loads these into an in-memory MemoryWmi and installs it for one
 * call through ScopedWmiProvider. After the call it checks that exactly one connection to root\wmi
 * was opened and then closed. The table tests change one answer at a time from a healthy default,
 * to pin down clamping, trimming, cycle conversion, and which failures end the reading rather than
 * leaving a field empty. The last tests run the same reader over Linux sysfs fixture trees.
 */
#include <gtest/gtest.h>

#include <limits>

#include "health.hpp"
#include "platform/testing/memory_wmi.hpp"

using platform::WmiError;
using platform::testing::MemoryWmi;
using platform::wmi::Row;
using platform::wmi::Variant;
using velmora::BatteryHealth;

namespace {

// Used both as a floating cycle count and as a field value that the writer must print as null.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// These texts must match what the reader sends, because the fake is given answers by namespace and
// query text; QueriesOneConnectionInOrder also checks them in this order.
constexpr const char* STATIC_QUERY = "SELECT * FROM BatteryStaticData";
constexpr const char* CAPACITY_QUERY = "SELECT FullChargedCapacity FROM BatteryFullChargedCapacity";
constexpr const char* CYCLE_QUERY = "SELECT CycleCount FROM BatteryCycleCount";

using Rows = std::vector<Row>;
using Answer = std::expected<Rows, WmiError>;

// The defaults are a healthy battery: 42500 / 50000 * 100 = 85 % and 231 cycles. Each test
// overrides only the member it is about, and the connection succeeds unless connect_error is set.
struct Firmware {
    Answer static_data { Rows { {
        { "DesignedCapacity", Variant(uint32_t(50000)) },
        { "ManufactureName", Variant(std::string("SMP")) },
        { "DeviceName", Variant(std::string("5B10W13930")) },
        { "SerialNumber", Variant(std::string("1234")) },
    } } };
    Answer capacity { Rows { { { "FullChargedCapacity", Variant(uint32_t(42500)) } } } };
    Answer cycles { Rows { { { "CycleCount", Variant(uint32_t(231)) } } } };
    std::optional<WmiError> connect_error;
};

// Replaces the whole static row, so any key not given is absent, while capacity and cycles keep
// their defaults.
Firmware with_static(Row row)
{
    Firmware firmware;
    firmware.static_data = Rows { std::move(row) };
    return firmware;
}

// Keeps the fake alive after the provider is uninstalled, so a test can still inspect the queries
// it recorded.
struct Reading {
    velmora::Result<BatteryHealth> health;
    std::shared_ptr<MemoryWmi> wmi;
};

Reading read(const Firmware& firmware)
{
    auto wmi = MemoryWmi::create();
    // Pairs each query with a pointer to its answer: a value registers rows to return, and an
    // error registers that query as failing.
    for (auto const& [wql, answer] : { std::pair { STATIC_QUERY, &firmware.static_data }, std::pair { CAPACITY_QUERY, &firmware.capacity },
             std::pair { CYCLE_QUERY, &firmware.cycles } }) {
        if (*answer)
            wmi->answer("root\\wmi", wql, **answer);
        else
            wmi->fail_query("root\\wmi", wql, answer->error());
    }
    if (firmware.connect_error)
        wmi->fail_connect("root\\wmi", *firmware.connect_error);
    // The fake is the active provider only until this function returns, so the reading below is
    // the only call that uses it.
    platform::testing::ScopedWmiProvider installed(wmi);
    auto health = velmora::read_battery_health();
    // Both checks hold on failed readings too: the reader connects once and has closed that
    // connection before it returns.
    EXPECT_EQ(wmi->open_connections(), 0) << "the connection outlived the reading";
    EXPECT_EQ(wmi->connections(), (std::vector<std::string> { "root\\wmi" }));
    return { std::move(health), wmi };
}

BatteryHealth read_ok(const Firmware& firmware)
{
    auto reading = read(firmware);
    // On failure this logs the error text and returns a default BatteryHealth, so the caller's
    // field checks still run and report. The ternary keeps error() from being called on a success.
    EXPECT_TRUE(reading.health.has_value()) << (reading.health ? "" : velmora::error_debug(reading.health.error()));
    return reading.health.value_or(BatteryHealth {});
}

// The directory comes from the VELMORA_FIXTURES_DIR macro, joined by string-literal concatenation
// at compile time.
std::string fixture(std::string_view name) { return std::string(VELMORA_FIXTURES_DIR "/sysfs/") + std::string(name); }

}

TEST(ReadBatteryHealth, HealthPercentFromCapacities)
{
    // Worked cases: 42500 / 50000 gives 85. 80000 / 50000 would be 160 and is limited to 150, and
    // 75000 sits exactly at that limit. A design of 0, a negative design, an absent one or a text
    // one all give 0 %. The design field keeps -1 as read but is 0 when absent or text. A negative
    // full capacity is stored as -100 while the percent is 0, and a missing capacity row or
    // property reads as full 0.
    struct Case {
        const char* name;
        std::optional<Variant> design;
        Answer full;
        double design_mwh;
        double full_mwh;
        double percent;
    };
    auto full = [](Variant value) { return Answer(Rows { { { "FullChargedCapacity", std::move(value) } } }); };
    const Case cases[] = {
        { "worn to 85 %", Variant(uint32_t(50000)), full(Variant(uint32_t(42500))), 50000, 42500, 85.0 },
        { "above 150 % is limited", Variant(uint32_t(50000)), full(Variant(uint32_t(80000))), 50000, 80000, 150.0 },
        { "exactly 150 %", Variant(uint32_t(50000)), full(Variant(uint32_t(75000))), 50000, 75000, 150.0 },
        { "no full capacity", Variant(uint32_t(50000)), full(Variant(uint32_t(0))), 50000, 0, 0.0 },
        { "negative full is raised to 0", Variant(uint32_t(50000)), full(Variant(int32_t(-100))), 50000, -100, 0.0 },
        { "design 0", Variant(uint32_t(0)), full(Variant(uint32_t(42500))), 0, 42500, 0.0 },
        { "negative design", Variant(int32_t(-1)), full(Variant(uint32_t(42500))), -1, 42500, 0.0 },
        { "design absent", std::nullopt, full(Variant(uint32_t(42500))), 0, 42500, 0.0 },
        { "design not a number", Variant(std::string("50000")), full(Variant(uint32_t(42500))), 0, 42500, 0.0 },
        { "no capacity row", Variant(uint32_t(50000)), Answer(Rows {}), 50000, 0, 0.0 },
        { "capacity row without the property", Variant(uint32_t(50000)), Answer(Rows { Row {} }), 50000, 0, 0.0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The row holds only DesignedCapacity, so the text fields are absent in every case.
        Row row;
        if (c.design)
            row.emplace("DesignedCapacity", *c.design);
        auto firmware = with_static(row);
        firmware.capacity = c.full;
        auto health = read_ok(firmware);
        EXPECT_EQ(health.design_capacity_mwh, c.design_mwh);
        EXPECT_EQ(health.full_charge_capacity_mwh, c.full_mwh);
        EXPECT_DOUBLE_EQ(health.health_percent, c.percent);
        // No case sets a manufacture date, and the reader leaves it empty.
        EXPECT_EQ(health.manufacture_date, std::nullopt);
    }
}

TEST(ReadBatteryHealth, TextsAreTrimmedAndOnlyTexts)
{
    // Trimming also removes the no-break space U+00A0 and the newline. A number in a text field
    // yields an empty string rather than its digits.
    auto health = read_ok(with_static({
        { "ManufactureName", Variant(std::string("  SMP \t")) },
        { "DeviceName", Variant(std::string("\u00a05B10W13930\n")) },
        { "SerialNumber", Variant(uint32_t(1234)) },
    }));
    EXPECT_EQ(health.manufacturer, "SMP");
    EXPECT_EQ(health.device_name, "5B10W13930");
    EXPECT_EQ(health.serial_number, "");
    // A Null variant and a missing key both read as an empty string.
    EXPECT_EQ(read_ok(with_static({ { "ManufactureName", Variant(platform::wmi::Null {}) } })).manufacturer, "");
    EXPECT_EQ(read_ok(with_static({})).serial_number, "");
}

TEST(ReadBatteryHealth, CycleCount)
{
    // Conversions: unsigned is kept, negative and NaN become 0, and 12.7 is truncated to 12.
    // 5'000'000'000 saturates at 4294967295, the largest uint32_t. A text value, a missing
    // property, no row or a failed query leave the count empty, yet read_ok still expects the
    // reading as a whole to succeed.
    struct Case {
        const char* name;
        Answer rows;
        std::optional<uint32_t> count;
    };
    auto cycles = [](Variant value) { return Answer(Rows { { { "CycleCount", std::move(value) } } }); };
    const Case cases[] = {
        { "counted", cycles(Variant(uint32_t(231))), 231 },
        { "zero", cycles(Variant(uint32_t(0))), 0 },
        { "negative is 0", cycles(Variant(int32_t(-3))), 0 },
        { "float truncated", cycles(Variant(12.7)), 12 },
        { "NaN is 0", cycles(Variant(NaN)), 0 },
        { "saturates", cycles(Variant(uint64_t(5'000'000'000))), 4294967295u },
        { "not a number", cycles(Variant(std::string("231"))), std::nullopt },
        { "absent", Answer(Rows { Row {} }), std::nullopt },
        { "no row", Answer(Rows {}), std::nullopt },
        { "query fails", std::unexpected(WmiError::hresult(0x80041010)), std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Firmware firmware;
        firmware.cycles = c.rows;
        EXPECT_EQ(read_ok(firmware).cycle_count, c.count);
    }
}

TEST(ReadBatteryHealth, FailuresThatEndTheReading)
{
    // Unlike a failed cycle query, each of these four failures makes the whole reading an error.
    // error_debug shows WMI failures with their HRESULT in hex and other failures as Other with a
    // message.
    struct Case {
        const char* name;
        Firmware firmware;
        std::string debug;
    };
    // Each Firmware differs from the defaults in exactly one member.
    Firmware no_connection;
    no_connection.connect_error = WmiError::hresult(0x8004100E);
    Firmware static_fails;
    static_fails.static_data = std::unexpected(WmiError::hresult(0x80041010));
    Firmware no_static_row;
    no_static_row.static_data = Rows {};
    Firmware capacity_fails;
    capacity_fails.capacity = std::unexpected(WmiError::hresult(0x80041010));
    const Case cases[] = {
        { "connection", no_connection, R"(Wmi("HRESULT Call failed with: 0x8004100E"))" },
        { "static data query", static_fails, R"(Wmi("HRESULT Call failed with: 0x80041010"))" },
        { "no static data", no_static_row, R"(Other("BatteryStaticData no disponible"))" },
        { "capacity query", capacity_fails, R"(Wmi("HRESULT Call failed with: 0x80041010"))" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reading = read(c.firmware);
        ASSERT_FALSE(reading.health.has_value());
        EXPECT_EQ(velmora::error_debug(reading.health.error()), c.debug);
    }
}

TEST(ReadBatteryHealth, QueriesOneConnectionInOrder)
{
    // All three queries go to root\wmi on the single connection that read() checks for, in the
    // order static, capacity, cycles.
    auto reading = read(Firmware {});
    ASSERT_TRUE(reading.health.has_value());
    EXPECT_EQ(reading.wmi->queries(),
        (std::vector<MemoryWmi::Query> { { "root\\wmi", STATIC_QUERY }, { "root\\wmi", CAPACITY_QUERY }, { "root\\wmi", CYCLE_QUERY } }));
}

TEST(WriteBatteryHealth, CompactObjectInFieldOrder)
{
    // The output is compact JSON with camelCase keys in the struct's field order. Whole doubles
    // are printed with .0, and manufactureDate is null because the reader never fills it.
    EXPECT_EQ(velmora::write_battery_health(read_ok(Firmware {})),
        R"({"designCapacityMwh":50000.0,"fullChargeCapacityMwh":42500.0,"healthPercent":85.0,"cycleCount":231,)"
        R"("manufacturer":"SMP","deviceName":"5B10W13930","serialNumber":"1234","manufactureDate":null})");
}

TEST(WriteBatteryHealth, NullsAndEscapes)
{
    BatteryHealth health {
        .design_capacity_mwh = 0,
        .full_charge_capacity_mwh = NaN,
        .health_percent = NaN,
        .cycle_count = std::nullopt,
        .manufacturer = "Fabricante \"Ñ\"",
        .device_name = "",
        .serial_number = "a\\b",
        .manufacture_date = std::nullopt,
    };
    EXPECT_EQ(velmora::write_battery_health(health),
        R"({"designCapacityMwh":0.0,"fullChargeCapacityMwh":null,"healthPercent":null,"cycleCount":null,)"
        R"("manufacturer":"Fabricante \"Ñ\"","deviceName":"","serialNumber":"a\\b","manufactureDate":null})");
}

TEST(ReadBatteryHealth, FromLinuxFixtureTrees)
{
    struct Case {
        const char* fixture;
        const char* json;
    };
    // Here the percent is computed without rounding: 50000 / 57000 * 100 = 87.71929824561403 and
    // 49280 / 53900 * 100 = 91.42857142857143.
    const Case cases[] = {
        { "laptop-discharging",
            R"({"designCapacityMwh":57000.0,"fullChargeCapacityMwh":50000.0,"healthPercent":87.71929824561403,"cycleCount":231,)"
            R"("manufacturer":"SMP","deviceName":"5B10W13930","serialNumber":"1234","manufactureDate":null})" },
        // A charge-type driver without serial number or cycle count.
        { "laptop-charging",
            R"({"designCapacityMwh":53900.0,"fullChargeCapacityMwh":49280.0,"healthPercent":91.42857142857143,"cycleCount":null,)"
            R"("manufacturer":"ASUSTeK","deviceName":"A32-K55","serialNumber":"","manufactureDate":null})" },
        { "full-on-mains",
            R"({"designCapacityMwh":50000.0,"fullChargeCapacityMwh":45000.0,"healthPercent":90.0,"cycleCount":12,)"
            R"("manufacturer":"LGC","deviceName":"DELL 1VX1H","serialNumber":"4711","manufactureDate":null})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A new Linux provider is installed for each fixture and uninstalled at the end of that
        // loop pass.
        platform::testing::ScopedWmiProvider installed(platform::wmi::make_linux_provider(fixture(c.fixture)));
        auto health = velmora::read_battery_health();
        ASSERT_TRUE(health.has_value()) << velmora::error_debug(health.error());
        EXPECT_EQ(velmora::write_battery_health(*health), c.json);
    }
}

TEST(ReadBatteryHealth, DesktopFixtureHasNoStaticData)
{
    // A tree with no battery fails the same way as an empty BatteryStaticData answer.
    platform::testing::ScopedWmiProvider installed(platform::wmi::make_linux_provider(fixture("desktop")));
    auto health = velmora::read_battery_health();
    ASSERT_FALSE(health.has_value());
    EXPECT_EQ(velmora::error_debug(health.error()), R"(Other("BatteryStaticData no disponible"))");
}
