/*
 * Checks read_battery_info against a scripted machine. MemoryWmi answers four WQL queries in
 * root\cimv2 and root\wmi, and a fixed power status gives the mains line. Each test edits a
 * Machine, and read puts both fakes in place while the reading runs and hands back the fake WMI.
 * Tests can then inspect the result as well as which connections and queries were made, in order.
 * Later tests read the Linux sysfs fixture trees through the Linux provider, and
 * write_battery_info is checked for its exact JSON text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>

#include "battery.hpp"
#include "platform/power_status.hpp"
#include "platform/testing/fixed_power_status.hpp"
#include "platform/testing/memory_wmi.hpp"

using platform::WmiError;
using platform::power::SystemPowerStatus;
using platform::testing::MemoryWmi;
using platform::wmi::Row;
using platform::wmi::Variant;
using velmora::BatteryInfo;
using velmora::ChargeState;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// queries() is compared with these texts, so they must match the WQL that read_battery_info sends,
// character for character.
constexpr const char* BATTERY_QUERY = "SELECT * FROM Win32_Battery";
constexpr const char* STATUS_QUERY = "SELECT * FROM BatteryStatus";
constexpr const char* CAPACITY_QUERY = "SELECT FullChargedCapacity FROM BatteryFullChargedCapacity";
constexpr const char* TEMPERATURE_QUERY = "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature";

using Rows = std::vector<Row>;
using Answer = std::expected<Rows, WmiError>;

// What the system answers; by default a plain discharging battery with no
// root\wmi data.
struct Machine {
    // Status code 1 at 80 % with the line offline reads as Discharging under the state rule below.
    Answer battery { Rows { { { "EstimatedChargeRemaining", Variant(uint16_t(80)) }, { "BatteryStatus", Variant(uint16_t(1)) } } } };
    // An empty result for each root\wmi query: no rates, no capacity and no temperature.
    Answer status { Rows {} };
    Answer capacity { Rows {} };
    Answer temperature { Rows {} };
    std::optional<WmiError> cimv2_connect_error;
    std::optional<WmiError> wmi_connect_error;
    // ac_line_status 0 is offline.
    std::expected<SystemPowerStatus, std::error_code> power { SystemPowerStatus { .ac_line_status = 0 } };
};

// An error answer makes the query fail with it; any other answer, empty rows included, is served
// as rows.
void serve(MemoryWmi& wmi, const std::string& name_space, const std::string& wql, const Answer& answer)
{
    if (answer)
        wmi.answer(name_space, wql, *answer);
    else
        wmi.fail_query(name_space, wql, answer.error());
}

struct Reading {
    velmora::Result<BatteryInfo> info;
    std::shared_ptr<MemoryWmi> wmi;
};

Reading read(const Machine& machine)
{
    auto wmi = MemoryWmi::create();
    serve(*wmi, "root\\cimv2", BATTERY_QUERY, machine.battery);
    serve(*wmi, "root\\wmi", STATUS_QUERY, machine.status);
    serve(*wmi, "root\\wmi", CAPACITY_QUERY, machine.capacity);
    serve(*wmi, "root\\wmi", TEMPERATURE_QUERY, machine.temperature);
    if (machine.cimv2_connect_error)
        wmi->fail_connect("root\\cimv2", *machine.cimv2_connect_error);
    if (machine.wmi_connect_error)
        wmi->fail_connect("root\\wmi", *machine.wmi_connect_error);
    // read_battery_info runs while both scoped objects are alive. The fake WMI is returned as
    // well, so the caller can look at its log.
    platform::testing::ScopedWmiProvider installed(wmi);
    platform::testing::ScopedPowerStatus power(machine.power);
    auto info = velmora::read_battery_info();
    // Every connection the reading opened must be closed by the time it returns.
    EXPECT_EQ(wmi->open_connections(), 0) << "a connection outlived the reading";
    return { std::move(info), wmi };
}

BatteryInfo read_ok(const Machine& machine)
{
    auto reading = read(machine);
    // A failed reading fails the test with the error's debug text and yields a default
    // BatteryInfo, so the remaining checks still run.
    EXPECT_TRUE(reading.info.has_value()) << (reading.info ? "" : velmora::error_debug(reading.info.error()));
    return reading.info.value_or(BatteryInfo {});
}

Machine with_battery_row(Row row)
{
    Machine machine;
    machine.battery = Rows { std::move(row) };
    return machine;
}

// The capacity answer only matters when the status query returns a row, because an empty or failed
// status skips the capacity query.
Machine with_status_row(Row row, Answer capacity = Rows {})
{
    Machine machine;
    machine.status = Rows { std::move(row) };
    machine.capacity = std::move(capacity);
    return machine;
}

// The fixture trees live under VELMORA_FIXTURES_DIR/sysfs, one folder per machine.
std::string fixture(std::string_view name) { return std::string(VELMORA_FIXTURES_DIR "/sysfs/") + std::string(name); }

}

TEST(ReadBatteryInfo, StateRule)
{
    struct Case {
        const char* name;
        std::optional<Variant> status;
        Variant percent;
        uint8_t ac_line;
        ChargeState state;
    };
    // The rule these cases pin down. Codes 1, 4 and 5 discharge and 3 is full, whatever the line.
    // Codes 6 to 9 and 11 charge. Code 2 is full at 100 and idle at 99 or with a NaN percent. Any
    // other code, or none, falls back to the line: on mains, 99.5 % or more is full and below that
    // idle; off mains is discharging. A float code is truncated (6.9 gives 6), a negative code is
    // 0, a text code counts as absent, and 2^40 saturates into a code with no rule of its own.
    const Case cases[] = {
        { "2 at 100 on battery is full", Variant(uint16_t(2)), Variant(uint16_t(100)), 0, ChargeState::Full },
        { "2 at 99 is idle", Variant(uint16_t(2)), Variant(uint16_t(99)), 1, ChargeState::Idle },
        { "2 with NaN percent is idle", Variant(uint16_t(2)), Variant(NaN), 0, ChargeState::Idle },
        { "absent at 99.5 on mains is full", std::nullopt, Variant(99.5), 1, ChargeState::Full },
        { "absent at 99.5 on battery discharges", std::nullopt, Variant(99.5), 0, ChargeState::Discharging },
        { "absent at 99.4 on mains is idle", std::nullopt, Variant(99.4), 1, ChargeState::Idle },
        { "255 means not on mains", std::nullopt, Variant(uint16_t(100)), 255, ChargeState::Discharging },
        { "1 even on mains", Variant(uint16_t(1)), Variant(uint16_t(100)), 1, ChargeState::Discharging },
        { "4", Variant(uint16_t(4)), Variant(uint16_t(5)), 1, ChargeState::Discharging },
        { "5", Variant(uint16_t(5)), Variant(uint16_t(3)), 1, ChargeState::Discharging },
        { "3 at any level", Variant(uint16_t(3)), Variant(uint16_t(40)), 0, ChargeState::Full },
        { "6", Variant(uint16_t(6)), Variant(uint16_t(40)), 0, ChargeState::Charging },
        { "7", Variant(uint16_t(7)), Variant(uint16_t(40)), 0, ChargeState::Charging },
        { "8", Variant(uint16_t(8)), Variant(uint16_t(40)), 0, ChargeState::Charging },
        { "9", Variant(uint16_t(9)), Variant(uint16_t(40)), 0, ChargeState::Charging },
        { "11", Variant(uint16_t(11)), Variant(uint16_t(40)), 0, ChargeState::Charging },
        { "10 on mains", Variant(uint16_t(10)), Variant(uint16_t(40)), 1, ChargeState::Idle },
        { "10 on battery", Variant(uint16_t(10)), Variant(uint16_t(40)), 0, ChargeState::Discharging },
        { "0 on mains", Variant(uint16_t(0)), Variant(uint16_t(100)), 1, ChargeState::Full },
        { "12 on mains", Variant(uint16_t(12)), Variant(uint16_t(50)), 1, ChargeState::Idle },
        { "12 on battery", Variant(uint16_t(12)), Variant(uint16_t(50)), 0, ChargeState::Discharging },
        { "a float is truncated", Variant(6.9), Variant(uint16_t(50)), 0, ChargeState::Charging },
        { "a negative code is 0", Variant(int32_t(-1)), Variant(uint16_t(50)), 1, ChargeState::Idle },
        { "a huge code saturates", Variant(uint64_t(1) << 40), Variant(uint16_t(50)), 0, ChargeState::Discharging },
        { "a text code counts as absent", Variant(std::string("6")), Variant(uint16_t(50)), 1, ChargeState::Idle },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Row row { { "EstimatedChargeRemaining", c.percent } };
        if (c.status)
            row.emplace("BatteryStatus", *c.status);
        auto machine = with_battery_row(row);
        machine.power = SystemPowerStatus { .ac_line_status = c.ac_line };
        EXPECT_EQ(read_ok(machine).state, c.state);
    }
}

TEST(ReadBatteryInfo, OnAcOnlyWhenTheLineIsOnline)
{
    struct Case {
        const char* name;
        std::expected<SystemPowerStatus, std::error_code> power;
        bool on_ac;
    };
    // Only ac_line_status 1 is on mains; 0, 255 and a failing call all read as off mains.
    const Case cases[] = {
        { "online", SystemPowerStatus { .ac_line_status = 1 }, true },
        { "offline", SystemPowerStatus { .ac_line_status = 0 }, false },
        { "unknown", SystemPowerStatus { .ac_line_status = 255 }, false },
        { "call failed", std::unexpected(std::make_error_code(std::errc::io_error)), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.power = c.power;
        EXPECT_EQ(read_ok(machine).on_ac, c.on_ac);
    }
}

TEST(ReadBatteryInfo, PercentAbsentIsZero)
{
    // A battery row with no EstimatedChargeRemaining reads as 0 %, not as a failure.
    auto info = read_ok(with_battery_row({}));
    EXPECT_EQ(info.percent, 0.0);
}

TEST(ReadBatteryInfo, TimeRemainingWithinOneToFiftyNineThousandNineHundredNinetyNine)
{
    struct Case {
        std::optional<Variant> run_time;
        std::optional<int64_t> minutes;
    };
    // Only 1 to 59999 minutes survive: 0, 60000, a negative value and 71582788 give none. A float
    // is truncated, so 12.9 gives 12, while 0.5 gives 0 and is dropped. NaN or no property gives
    // none.
    const Case cases[] = {
        { Variant(uint32_t(71582788)), std::nullopt },
        { Variant(uint32_t(0)), std::nullopt },
        { Variant(uint32_t(1)), 1 },
        { Variant(uint32_t(59999)), 59999 },
        { Variant(uint32_t(60000)), std::nullopt },
        { Variant(int32_t(-5)), std::nullopt },
        { Variant(12.9), 12 },
        { Variant(0.5), std::nullopt },
        { Variant(NaN), std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto const& c = cases[i];
        Row row { { "BatteryStatus", Variant(uint16_t(6)) } };
        if (c.run_time)
            row.emplace("EstimatedRunTime", *c.run_time);
        // onAc and the state play no part.
        auto machine = with_battery_row(row);
        machine.power = SystemPowerStatus { .ac_line_status = 1 };
        EXPECT_EQ(read_ok(machine).time_remaining_minutes, c.minutes);
    }
}

TEST(ReadBatteryInfo, PowerAndTimeToFull)
{
    struct Case {
        const char* name;
        Row status;
        Answer capacity;
        double watts;
        std::optional<int64_t> to_full;
    };
    // Capacity answers hold one row with FullChargedCapacity in mWh.
    auto full = [](uint32_t mwh) { return Answer(Rows { { { "FullChargedCapacity", Variant(mwh) } } }); };
    // Rates are in mW and power in W, positive when charging and negative when discharging. Rate
    // wins when present, even at 0. Otherwise a positive ChargeRate is used, then DischargeRate
    // negated; a NaN rate is skipped, and negative rates give 0. Time to full is (full −
    // remaining) / power in minutes, truncated, and only above 5 W and below full. For example,
    // (50000 − 30000) mWh at 20 W is 60, and (50000 − 49000) at 5.001 W is 11.99, so 11. A missing
    // RemainingCapacity counts as 0: 50000 at 30 W is 100. A failed capacity query, or a row
    // without the property, gives no time.
    const Case cases[] = {
        { "discharge rate only", { { "DischargeRate", Variant(int32_t(12000)) } }, Rows {}, -12.0, std::nullopt },
        { "charging an hour",
            { { "ChargeRate", Variant(int32_t(20000)) }, { "RemainingCapacity", Variant(uint32_t(30000)) } }, full(50000), 20.0, 60 },
        { "exactly 5 W gives no time",
            { { "ChargeRate", Variant(int32_t(5000)) }, { "RemainingCapacity", Variant(uint32_t(30000)) } }, full(50000), 5.0, std::nullopt },
        { "just above 5 W",
            { { "ChargeRate", Variant(int32_t(5001)) }, { "RemainingCapacity", Variant(uint32_t(49000)) } }, full(50000), 5.001, 11 },
        { "Rate wins over a charge rate",
            { { "Rate", Variant(int32_t(-8000)) }, { "ChargeRate", Variant(int32_t(20000)) } }, full(50000), -8.0, std::nullopt },
        { "a zero Rate still wins",
            { { "Rate", Variant(int32_t(0)) }, { "ChargeRate", Variant(int32_t(20000)) } }, full(50000), 0.0, std::nullopt },
        { "charge rate before discharge rate",
            { { "ChargeRate", Variant(int32_t(7000)) }, { "DischargeRate", Variant(int32_t(9000)) } }, Rows {}, 7.0, std::nullopt },
        { "NaN charge rate falls to the discharge rate",
            { { "ChargeRate", Variant(NaN) }, { "DischargeRate", Variant(int32_t(3000)) } }, Rows {}, -3.0, std::nullopt },
        { "negative rates give 0",
            { { "ChargeRate", Variant(int32_t(-1)) }, { "DischargeRate", Variant(int32_t(-1)) } }, Rows {}, 0.0, std::nullopt },
        { "no rates", {}, Rows {}, 0.0, std::nullopt },
        { "already full",
            { { "ChargeRate", Variant(int32_t(20000)) }, { "RemainingCapacity", Variant(uint32_t(50000)) } }, full(50000), 20.0, std::nullopt },
        { "no remaining capacity counts as 0",
            { { "ChargeRate", Variant(int32_t(30000)) } }, full(50000), 30.0, 100 },
        { "capacity query fails",
            { { "ChargeRate", Variant(int32_t(20000)) } }, std::unexpected(WmiError::hresult(0x80041010)), 20.0, std::nullopt },
        { "capacity without the property",
            { { "ChargeRate", Variant(int32_t(20000)) } }, Answer(Rows { Row {} }), 20.0, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = read_ok(with_status_row(c.status, c.capacity));
        EXPECT_DOUBLE_EQ(info.power_watts, c.watts);
        EXPECT_EQ(info.time_to_full_minutes, c.to_full);
    }
}

TEST(ReadBatteryInfo, FailedBatteryStatusSkipsTheCapacityButNotTheTemperature)
{
    Machine machine;
    // A failing BatteryStatus query still leaves the reading whole, with no power and no time to
    // full.
    machine.status = std::unexpected(WmiError::hresult(0x80041010));
    machine.temperature = Rows { { { "CurrentTemperature", Variant(uint32_t(3032)) } } };
    auto reading = read(machine);
    ASSERT_TRUE(reading.info.has_value());
    EXPECT_EQ(reading.info->power_watts, 0.0);
    EXPECT_EQ(reading.info->time_to_full_minutes, std::nullopt);
    ASSERT_TRUE(reading.info->temperature_c.has_value());
    // 3032 is in tenths of a kelvin: 303.2 − 273.15 = 30.05 °C.
    EXPECT_NEAR(*reading.info->temperature_c, 30.05, 1e-9);
    // Without status rows there is no capacity query, but the temperature is still asked for.
    EXPECT_EQ(reading.wmi->queries(),
        (std::vector<MemoryWmi::Query> {
            { "root\\cimv2", BATTERY_QUERY }, { "root\\wmi", STATUS_QUERY }, { "root\\wmi", TEMPERATURE_QUERY } }));
}

TEST(ReadBatteryInfo, EmptyBatteryStatusSkipsTheCapacity)
{
    // The default Machine answers BatteryStatus with no rows.
    auto reading = read(Machine {});
    ASSERT_TRUE(reading.info.has_value());
    auto const& queries = reading.wmi->queries();
    EXPECT_EQ(std::count(queries.begin(), queries.end(), MemoryWmi::Query { "root\\wmi", CAPACITY_QUERY }), 0);
}

TEST(ReadBatteryInfo, ConnectionsAndQueriesInOrder)
{
    auto machine = with_status_row({ { "ChargeRate", Variant(int32_t(20000)) } });
    auto reading = read(machine);
    ASSERT_TRUE(reading.info.has_value());
    // One connection to root\cimv2, then two to root\wmi, with the four queries in the order
    // battery, status, capacity, temperature.
    EXPECT_EQ(reading.wmi->connections(), (std::vector<std::string> { "root\\cimv2", "root\\wmi", "root\\wmi" }));
    EXPECT_EQ(reading.wmi->queries(),
        (std::vector<MemoryWmi::Query> { { "root\\cimv2", BATTERY_QUERY }, { "root\\wmi", STATUS_QUERY },
            { "root\\wmi", CAPACITY_QUERY }, { "root\\wmi", TEMPERATURE_QUERY } }));
}

TEST(ReadBatteryInfo, TemperatureBounds)
{
    struct Case {
        Answer rows;
        std::optional<double> celsius;
    };
    // Each answer is one row with CurrentTemperature in tenths of a kelvin.
    auto tenths = [](uint32_t value) { return Answer(Rows { { { "CurrentTemperature", Variant(value) } } }); };
    // Readings are kept from 2532 (−19.95 °C) to 3931 (119.95 °C); one tenth beyond either end, or
    // 0, gives none. Only the first row counts, and an int64 value is read as well as a uint32, so
    // the 4000 in the second row is ignored. A row without the property, no rows or a failed query
    // gives none.
    const Case cases[] = {
        { tenths(3032), 30.05 },
        { tenths(2532), -19.95 },
        { tenths(3931), 119.95 },
        { tenths(2531), std::nullopt },
        { tenths(3932), std::nullopt },
        { tenths(0), std::nullopt },
        { Answer(Rows { { { "CurrentTemperature", Variant(int64_t(3032)) } }, { { "CurrentTemperature", Variant(uint32_t(4000)) } } }), 30.05 },
        { Answer(Rows { Row {} }), std::nullopt },
        { Answer(Rows {}), std::nullopt },
        { std::unexpected(WmiError::hresult(0x80041010)), std::nullopt },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        Machine machine;
        machine.temperature = cases[i].rows;
        auto temperature = read_ok(machine).temperature_c;
        ASSERT_EQ(temperature.has_value(), cases[i].celsius.has_value());
        if (temperature) {
            EXPECT_NEAR(*temperature, *cases[i].celsius, 1e-9);
        }
    }
}

TEST(ReadBatteryInfo, ChemistryNames)
{
    struct Case {
        std::optional<Variant> code;
        const char* name;
    };
    // Codes 1 to 8 have names. 0, 9, 65535 and a negative code give --, while a text code or none
    // gives the same name as code 2.
    const Case cases[] = {
        { Variant(uint16_t(1)), "Otros" },
        { Variant(uint16_t(2)), "Desconocida" },
        { Variant(uint16_t(3)), "Plomo-ácido" },
        { Variant(uint16_t(4)), "Níquel-cadmio" },
        { Variant(uint16_t(5)), "Níquel-hidruro" },
        { Variant(uint16_t(6)), "Iones de litio" },
        { Variant(uint16_t(7)), "Zinc-aire" },
        { Variant(uint16_t(8)), "Polímero de litio" },
        { Variant(uint16_t(0)), "--" },
        { Variant(uint16_t(9)), "--" },
        { Variant(uint16_t(65535)), "--" },
        { Variant(int32_t(-6)), "--" },
        { Variant(std::string("6")), "Desconocida" },
        { std::nullopt, "Desconocida" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Row row;
        if (c.code)
            row.emplace("Chemistry", *c.code);
        EXPECT_EQ(read_ok(with_battery_row(row)).chemistry, c.name);
    }
}

TEST(ReadBatteryInfo, DesignVoltageInVolts)
{
    // DesignVoltage is in millivolts: 11400 gives 11.4 V, and no property gives 0.
    EXPECT_DOUBLE_EQ(read_ok(with_battery_row({ { "DesignVoltage", Variant(uint64_t(11400)) } })).voltage, 11.4);
    EXPECT_EQ(read_ok(with_battery_row({})).voltage, 0.0);
}

TEST(ReadBatteryInfo, NoBatteryEndsTheReadingBeforeRootWmi)
{
    Machine machine;
    // An empty Win32_Battery result means no battery.
    machine.battery = Rows {};
    auto reading = read(machine);
    ASSERT_FALSE(reading.info.has_value());
    ASSERT_TRUE(reading.info.error().is<velmora::AppError::Other>());
    EXPECT_EQ(velmora::error_display(reading.info.error()), "No se detectó batería");
    EXPECT_EQ(reading.wmi->connections(), (std::vector<std::string> { "root\\cimv2" }));
}

TEST(ReadBatteryInfo, FailuresThatEndTheReading)
{
    Machine connect_fails;
    connect_fails.cimv2_connect_error = WmiError::hresult(0x80041003);
    Machine query_fails;
    query_fails.battery = std::unexpected(WmiError::hresult(0x80041010));
    // A failed connection to root\cimv2, or a failed battery query, ends the reading with a Wmi
    // error whose text carries the HRESULT in hex.
    for (auto const& [machine, text] : { std::pair { connect_fails, "WMI: HRESULT Call failed with: 0x80041003" },
             std::pair { query_fails, "WMI: HRESULT Call failed with: 0x80041010" } }) {
        SCOPED_TRACE(text);
        auto reading = read(machine);
        ASSERT_FALSE(reading.info.has_value());
        EXPECT_TRUE(reading.info.error().is<velmora::AppError::Wmi>());
        EXPECT_EQ(velmora::error_display(reading.info.error()), text);
        // Whatever connections were made, none went to root\wmi.
        for (auto const& name_space : reading.wmi->connections())
            EXPECT_EQ(name_space, "root\\cimv2");
    }
}

TEST(ReadBatteryInfo, RootWmiUnavailableOnlyDegrades)
{
    Machine machine;
    // Only the root\wmi connection fails; the battery row still gives a reading.
    machine.wmi_connect_error = WmiError::hresult(0x8004100E);
    machine.status = Rows { { { "ChargeRate", Variant(int32_t(20000)) } } };
    machine.temperature = Rows { { { "CurrentTemperature", Variant(uint32_t(3032)) } } };
    auto reading = read(machine);
    ASSERT_TRUE(reading.info.has_value());
    EXPECT_EQ(reading.info->power_watts, 0.0);
    EXPECT_EQ(reading.info->time_to_full_minutes, std::nullopt);
    EXPECT_EQ(reading.info->temperature_c, std::nullopt);
    // root\wmi is tried twice, so the temperature gets its own attempt after the status one fails.
    // All three values that come from it are missing.
    EXPECT_EQ(reading.wmi->connections(), (std::vector<std::string> { "root\\cimv2", "root\\wmi", "root\\wmi" }));
}

TEST(ReadBatteryInfo, UsesOnlyTheFirstBatteryRow)
{
    auto machine = with_battery_row({ { "EstimatedChargeRemaining", Variant(uint16_t(33)) } });
    // A second battery row at 99 % is ignored.
    machine.battery->push_back({ { "EstimatedChargeRemaining", Variant(uint16_t(99)) } });
    EXPECT_EQ(read_ok(machine).percent, 33.0);
}

TEST(WriteBatteryInfo, CompactObjectInFieldOrder)
{
    BatteryInfo info {
        .percent = 57.0,
        .state = ChargeState::Charging,
        .time_remaining_minutes = 142,
        .time_to_full_minutes = 61,
        .power_watts = 24.5,
        .voltage = 11.4,
        .chemistry = "Iones de litio",
        .on_ac = true,
        .temperature_c = 30.5,
    };
    // Keys are camelCase in the struct's field order, with no spaces, and whole doubles keep a .0,
    // as in 57.0.
    EXPECT_EQ(velmora::write_battery_info(info),
        R"({"percent":57.0,"state":"charging","timeRemainingMinutes":142,"timeToFullMinutes":61,"powerWatts":24.5,)"
        R"("voltage":11.4,"chemistry":"Iones de litio","onAc":true,"temperatureC":30.5})");
}

TEST(WriteBatteryInfo, AbsentAndNonFiniteValuesAreNull)
{
    BatteryInfo info {
        .percent = NaN,
        .state = ChargeState::Idle,
        .time_remaining_minutes = std::nullopt,
        .time_to_full_minutes = std::nullopt,
        .power_watts = -std::numeric_limits<double>::infinity(),
        .voltage = 0.0,
        .chemistry = "--",
        .on_ac = false,
        .temperature_c = std::nullopt,
    };
    // NaN and infinite doubles and absent optionals are written as null; a 0 voltage stays 0.0.
    EXPECT_EQ(velmora::write_battery_info(info),
        R"({"percent":null,"state":"idle","timeRemainingMinutes":null,"timeToFullMinutes":null,"powerWatts":null,)"
        R"("voltage":0.0,"chemistry":"--","onAc":false,"temperatureC":null})");
}

TEST(ReadBatteryInfo, FromLinuxFixtureTrees)
{
    struct Case {
        const char* fixture;
        const char* json;
    };
    // Each tree is read through the Linux provider and its own power status, so the JSON covers
    // both the WMI mapping and the mains line.
    const Case cases[] = {
        { "laptop-discharging",
            R"({"percent":57.0,"state":"discharging","timeRemainingMinutes":142,"timeToFullMinutes":null,"powerWatts":-12.0,)"
            R"("voltage":11.4,"chemistry":"Iones de litio","onAc":false,"temperatureC":30.05})" },
        // (49 280 − 24 640) mWh at 24 W: 61.6 minutes.
        { "laptop-charging",
            R"({"percent":50.0,"state":"charging","timeRemainingMinutes":null,"timeToFullMinutes":61,"powerWatts":24.0,)"
            R"("voltage":15.4,"chemistry":"Polímero de litio","onAc":true,"temperatureC":41.05})" },
        { "full-on-mains",
            R"({"percent":100.0,"state":"full","timeRemainingMinutes":null,"timeToFullMinutes":null,"powerWatts":0.0,)"
            R"("voltage":11.1,"chemistry":"Iones de litio","onAc":true,"temperatureC":35.05})" },
        // Held at a charge limit: "Not charging" below 99.5 % is idle.
        { "no-thermal",
            R"({"percent":80.0,"state":"idle","timeRemainingMinutes":null,"timeToFullMinutes":null,"powerWatts":0.0,)"
            R"("voltage":15.36,"chemistry":"Iones de litio","onAc":true,"temperatureC":null})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto root = fixture(c.fixture);
        platform::testing::ScopedWmiProvider installed(platform::wmi::make_linux_provider(root));
        // The mains line comes from the same tree as the WMI data.
        platform::testing::ScopedPowerStatus power(platform::power::read_power_status(root));
        auto info = velmora::read_battery_info();
        ASSERT_TRUE(info.has_value()) << velmora::error_debug(info.error());
        // Round the temperature to what a reader sees, so the text is exact.
        if (info->temperature_c)
            info->temperature_c = std::round(*info->temperature_c * 100.0) / 100.0;
        EXPECT_EQ(velmora::write_battery_info(*info), c.json);
    }
}

TEST(ReadBatteryInfo, DesktopFixtureHasNoBattery)
{
    // The desktop tree has no battery, so the reading ends with the Other error, whose debug text
    // holds both the kind and the message.
    auto root = fixture("desktop");
    platform::testing::ScopedWmiProvider installed(platform::wmi::make_linux_provider(root));
    auto info = velmora::read_battery_info();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(velmora::error_debug(info.error()), R"(Other("No se detectó batería"))");
}

namespace {

// Passes every call to the Linux provider and notes the namespaces asked for.
class RecordingProvider final : public platform::wmi::Provider {
public:
    // Wraps another provider and logs each namespace asked for; m_namespaces is public so the test
    // can read it.
    explicit RecordingProvider(std::shared_ptr<platform::wmi::Provider> inner) : m_inner(std::move(inner)) { }
    std::expected<std::unique_ptr<platform::wmi::Connection>, WmiError> connect(std::string_view name_space) override
    {
        m_namespaces.emplace_back(name_space);
        return m_inner->connect(name_space);
    }
    std::vector<std::string> m_namespaces;

private:
    std::shared_ptr<platform::wmi::Provider> m_inner;
};

bool has_system_battery()
{
    // Looks at the real /sys: true only when the connection works and the query returns rows, so a
    // failing query counts as no battery.
    auto connection = platform::wmi::make_linux_provider("/sys")->connect("root\\cimv2");
    return connection && !(*connection)->query("SELECT BatteryStatus FROM Win32_Battery").value_or(std::vector<Row> {}).empty();
}

}

TEST(ReadBatteryInfo, ThisMachineHasNoBattery)
{
    // The check only holds on a machine without a battery, so it is skipped elsewhere.
    if (has_system_battery())
        GTEST_SKIP() << "this machine has a battery";
    auto recording = std::make_shared<RecordingProvider>(platform::wmi::make_linux_provider("/sys"));
    platform::testing::ScopedWmiProvider installed(recording);
    auto info = velmora::read_battery_info();
    ASSERT_FALSE(info.has_value());
    ASSERT_TRUE(info.error().is<velmora::AppError::Other>());
    EXPECT_EQ(velmora::error_display(info.error()), "No se detectó batería");
    // Even on the real system tree, the reading stops after root\cimv2.
    EXPECT_EQ(recording->m_namespaces, (std::vector<std::string> { "root\\cimv2" }));
}
