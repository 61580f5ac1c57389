/*
 * Tests the Linux provider behind platform::wmi. It answers a small set of WQL SELECT queries in
 * root\cimv2 and root\wmi from a sysfs-shaped tree: batteries and AC supplies under
 * class/power_supply, maker and model under class/dmi/id, and temperatures under class/thermal.
 * Each test points make_linux_provider at a fixture tree under VELMORA_FIXTURES_DIR/sysfs, or at a
 * TempDir filled by write. It then connects to a namespace and compares the rows, or the error
 * text, with literal values. platform::power::read_power_status reads the AC line from the same
 * trees.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "platform/power_status.hpp"
#include "platform/testing/memory_wmi.hpp"
#include "platform/wmi.hpp"
#include "support/temp_dir.hpp"

using platform::wmi::Row;
using platform::wmi::Variant;

namespace {

// VELMORA_FIXTURES_DIR must be a string literal, since it is joined to "/sysfs/" by adjacency.
std::string fixture(std::string_view name) { return std::string(VELMORA_FIXTURES_DIR "/sysfs/") + std::string(name); }

// A failed connect or query is reported with the provider's error text and gives no rows, so the
// comparison that follows fails too instead of the test stopping.
std::vector<Row> query(const std::string& root, std::string_view name_space, std::string_view wql)
{
    auto connection = platform::wmi::make_linux_provider(root)->connect(name_space);
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().text());
    if (!connection)
        return {};
    auto rows = (*connection)->query(wql);
    EXPECT_TRUE(rows.has_value()) << wql << ": " << (rows ? "" : rows.error().text());
    return rows ? *rows : std::vector<Row> {};
}

// Returns the error text from whichever step fails first. A successful query gives "no error", so
// an expected error shows as a mismatch.
std::string query_error(const std::string& root, std::string_view name_space, std::string_view wql)
{
    auto connection = platform::wmi::make_linux_provider(root)->connect(name_space);
    if (!connection)
        return connection.error().text();
    auto rows = (*connection)->query(wql);
    return rows ? std::string("no error") : rows.error().text();
}

// Creates any missing parent folders. Binary mode writes the bytes as given, so "\n" stays one
// byte.
void write(const std::filesystem::path& path, std::string_view content)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary ofstream is flushed and closed at the end of the statement, before anything
    // reads the file.
    std::ofstream(path, std::ios::binary) << content;
}

}

TEST(LinuxWmi, EnergyBatteryDischarging)
{
    auto root = fixture("laptop-discharging");
    // EstimatedChargeRemaining 57 is 28500 of 50000, the remaining and full-charge capacities
    // queried below. The 142.5 minutes become 142, so the fraction is dropped.
    EXPECT_EQ(query(root, "root\\cimv2", "SELECT * FROM Win32_Battery"),
        (std::vector<Row> { {
            { "BatteryStatus", Variant(uint16_t(1)) },
            { "Chemistry", Variant(uint16_t(6)) },
            { "DesignVoltage", Variant(uint64_t(11400)) },
            { "EstimatedChargeRemaining", Variant(uint16_t(57)) },
            // 28.5 Wh at 12 W: 142.5 minutes.
            { "EstimatedRunTime", Variant(uint32_t(142)) },
        } }));
    EXPECT_EQ(query(root, "root\\wmi", "SELECT * FROM BatteryStatus"),
        (std::vector<Row> { {
            { "ChargeRate", Variant(int32_t(0)) },
            { "DischargeRate", Variant(int32_t(12000)) },
            { "RemainingCapacity", Variant(uint32_t(28500)) },
        } }));
    EXPECT_EQ(query(root, "root\\wmi", "SELECT FullChargedCapacity FROM BatteryFullChargedCapacity"),
        (std::vector<Row> { { { "FullChargedCapacity", Variant(uint32_t(50000)) } } }));
    // SerialNumber keeps its surrounding spaces; the provider passes the text untrimmed.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT * FROM BatteryStaticData"),
        (std::vector<Row> { {
            { "DesignedCapacity", Variant(uint32_t(57000)) },
            { "DeviceName", Variant(std::string("5B10W13930")) },
            { "ManufactureName", Variant(std::string("SMP")) },
            { "SerialNumber", Variant(std::string("  1234 ")) },
        } }));
    // Only the requested property appears in the row.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT CycleCount FROM BatteryCycleCount"),
        (std::vector<Row> { { { "CycleCount", Variant(uint32_t(231)) } } }));
}

TEST(LinuxWmi, ChargeBatteryChargingUsesVoltages)
{
    auto root = fixture("laptop-charging");
    EXPECT_EQ(query(root, "root\\cimv2", "SELECT * FROM Win32_Battery"),
        (std::vector<Row> { {
            { "BatteryStatus", Variant(uint16_t(6)) },
            { "Chemistry", Variant(uint16_t(8)) },
            { "DesignVoltage", Variant(uint64_t(15400)) },
            { "EstimatedChargeRemaining", Variant(uint16_t(50)) },
            { "EstimatedRunTime", Variant(uint32_t(71582788)) },
        } }));
    // 1.5 A at 16 V; 1.6 Ah, 3.2 Ah and 3.5 Ah at the design 15.4 V.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT * FROM BatteryStatus"),
        (std::vector<Row> { {
            { "ChargeRate", Variant(int32_t(24000)) },
            { "DischargeRate", Variant(int32_t(0)) },
            { "RemainingCapacity", Variant(uint32_t(24640)) },
        } }));
    // Rates and capacities here are 1.5 × 16 = 24000, and 1.6, 3.2 and 3.5 × 15.4 = 24640, 49280
    // and 53900. 24640 of 49280 is the 50 % reported above.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT FullChargedCapacity FROM BatteryFullChargedCapacity"),
        (std::vector<Row> { { { "FullChargedCapacity", Variant(uint32_t(49280)) } } }));
    // No serial number and no cycle count in this driver: the properties are absent.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT * FROM BatteryStaticData"),
        (std::vector<Row> { {
            { "DesignedCapacity", Variant(uint32_t(53900)) },
            { "DeviceName", Variant(std::string("A32-K55")) },
            { "ManufactureName", Variant(std::string("ASUSTeK")) },
        } }));
    // The battery exists, so it still gives one row, with no properties.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT CycleCount FROM BatteryCycleCount"), (std::vector<Row> { Row {} }));
}

TEST(LinuxWmi, FullBatteryOnMains)
{
    auto root = fixture("full-on-mains");
    // Only the two requested properties appear. A full battery on mains reports both rates as 0.
    auto batteries = query(root, "root\\cimv2", "SELECT BatteryStatus, EstimatedRunTime FROM Win32_Battery");
    EXPECT_EQ(batteries,
        (std::vector<Row> { { { "BatteryStatus", Variant(uint16_t(3)) }, { "EstimatedRunTime", Variant(uint32_t(71582788)) } } }));
    EXPECT_EQ(query(root, "root\\wmi", "SELECT ChargeRate, DischargeRate FROM BatteryStatus"),
        (std::vector<Row> { { { "ChargeRate", Variant(int32_t(0)) }, { "DischargeRate", Variant(int32_t(0)) } } }));
}

TEST(LinuxWmi, DesktopHasNoBatteryRows)
{
    auto root = fixture("desktop");
    // Without a battery, each battery class gives an empty set, neither an error nor an empty row.
    EXPECT_TRUE(query(root, "root\\cimv2", "SELECT * FROM Win32_Battery").empty());
    for (auto wql : { "SELECT * FROM BatteryStatus", "SELECT FullChargedCapacity FROM BatteryFullChargedCapacity",
             "SELECT * FROM BatteryStaticData", "SELECT CycleCount FROM BatteryCycleCount" }) {
        SCOPED_TRACE(wql);
        EXPECT_TRUE(query(root, "root\\wmi", wql).empty());
    }
}

TEST(LinuxWmi, SeveralBatteriesInNameOrderWithoutDeviceBatteries)
{
    auto root = fixture("two-batteries");
    // BAT0 lacks most attributes: those properties are absent. Its capacity
    // is not a number, so the percentage comes from 20 of 21 Wh. The mouse's
    // battery (scope Device) is no row.
    EXPECT_EQ(query(root, "root\\cimv2", "SELECT * FROM Win32_Battery"),
        (std::vector<Row> {
            { { "BatteryStatus", Variant(uint16_t(1)) }, { "EstimatedChargeRemaining", Variant(uint16_t(95)) },
                { "EstimatedRunTime", Variant(uint32_t(71582788)) } },
            {
                { "BatteryStatus", Variant(uint16_t(10)) },
                { "Chemistry", Variant(uint16_t(1)) },
                { "DesignVoltage", Variant(uint64_t(11400)) },
                { "EstimatedChargeRemaining", Variant(uint16_t(95)) },
                { "EstimatedRunTime", Variant(uint32_t(71582788)) },
            },
        }));
    // BAT0's static row holds only its maker. Both classes list BAT0 before BAT1.
    EXPECT_EQ(query(root, "root\\wmi", "SELECT * FROM BatteryStaticData"),
        (std::vector<Row> {
            { { "ManufactureName", Variant(std::string("SANYO")) } },
            {
                { "DesignedCapacity", Variant(uint32_t(24000)) },
                { "DeviceName", Variant(std::string("45N1127")) },
                { "ManufactureName", Variant(std::string("SANYO")) },
            },
        }));
}

TEST(LinuxWmi, FirstAcpiThermalZoneInZoneNumberOrder)
{
    // Zone numbers too large for any integer: such folders are skipped, the rest still read.
    velmora::testing::TempDir odd_numbers;
    // Writes one zone folder with type acpitz and the given temperature, each ending in a newline.
    auto zone = [&](std::string_view number, std::string_view temp) {
        auto folder = odd_numbers.path() / "class" / "thermal" / ("thermal_zone" + std::string(number));
        write(folder / "type", "acpitz\n");
        write(folder / "temp", std::string(temp) + "\n");
    };
    // 18446744073709551616 is 2^64, one past the largest 64-bit unsigned value, and is skipped
    // like the 30-digit number. 18446744073709551615 is that largest value and is read. Zone 7
    // (30000) gives the first row and that zone (35000) the second, since zones sort by number; in
    // name order, 7 would come last.
    zone("123456789012345678901234567890", "20000");
    zone("18446744073709551616", "25000");
    zone("18446744073709551615", "35000");
    zone("7", "30000");

    struct Case {
        const char* name;
        std::string root;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        // zone0 is the CPU package, not ACPI; zone2 comes before zone10.
        { "laptop-discharging", fixture("laptop-discharging"),
            { { { "CurrentTemperature", Variant(uint32_t(3032)) } }, { { "CurrentTemperature", Variant(uint32_t(3182)) } } } },
        { "laptop-charging", fixture("laptop-charging"), { { { "CurrentTemperature", Variant(uint32_t(3142)) } } } },
        { "desktop", fixture("desktop"), { { { "CurrentTemperature", Variant(uint32_t(3010)) } } } },
        { "no-thermal", fixture("no-thermal"), {} },
        { "zone numbers of 20 and more digits", odd_numbers.path().string(),
            { { { "CurrentTemperature", Variant(uint32_t(3032)) } }, { { "CurrentTemperature", Variant(uint32_t(3082)) } } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(query(c.root, "root\\wmi", "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature"), c.rows);
    }
}

TEST(LinuxWmi, ComputerSystemFromDmi)
{
    auto wql = "SELECT Manufacturer, Model, SystemFamily FROM Win32_ComputerSystem";
    // Each DMI file becomes one property. laptop-charging's Model is present with empty text, not
    // absent.
    EXPECT_EQ(query(fixture("laptop-discharging"), "root\\cimv2", wql),
        (std::vector<Row> { {
            { "Manufacturer", Variant(std::string("LENOVO")) },
            { "Model", Variant(std::string("20XW0026GE")) },
            { "SystemFamily", Variant(std::string("ThinkPad X1 Carbon Gen 9")) },
        } }));
    EXPECT_EQ(query(fixture("laptop-charging"), "root\\cimv2", wql),
        (std::vector<Row> { {
            { "Manufacturer", Variant(std::string("ASUSTeK COMPUTER INC.")) },
            { "Model", Variant(std::string()) },
            { "SystemFamily", Variant(std::string("Zenbook")) },
        } }));
    // Windows always has one computer system, even when the firmware names nothing.
    velmora::testing::TempDir empty;
    // An empty tree still gives one row, with no properties.
    EXPECT_EQ(query(empty.path().string(), "root\\cimv2", wql), (std::vector<Row> { Row {} }));
}

TEST(LinuxWmi, TextsThatAreNotUtf8GetReplacementCharacters)
{
    velmora::testing::TempDir root;
    // 0xFF is never valid UTF-8, and 0xC3 starts a two-byte sequence that "(" does not continue,
    // so each becomes one U+FFFD and "(" is kept. The valid C3 B1 stays ñ, and the trailing
    // newline is dropped.
    write(root.path() / "class/dmi/id/sys_vendor", "Fabricante \xC3\xB1 \xFF\xC3(\n");
    EXPECT_EQ(query(root.path().string(), "root\\cimv2", "SELECT Manufacturer FROM Win32_ComputerSystem"),
        (std::vector<Row> { { { "Manufacturer", Variant(std::string("Fabricante ñ \uFFFD\uFFFD(")) } } }));
}

TEST(LinuxWmi, AnythingButARegularFileReadsAsMissingWithoutWaiting)
{
    namespace fs = std::filesystem;
    // Every class the provider serves, and the AC line, over one tree.
    auto read_everything = [](const fs::path& root) {
        // Collects every served class's rows plus the AC line, so two trees can be compared whole.
        const std::pair<const char*, const char*> queries[] = {
            { "root\\cimv2", "SELECT * FROM Win32_Battery" },
            { "root\\cimv2", "SELECT * FROM Win32_ComputerSystem" },
            { "root\\wmi", "SELECT * FROM BatteryStatus" },
            { "root\\wmi", "SELECT * FROM BatteryFullChargedCapacity" },
            { "root\\wmi", "SELECT * FROM BatteryStaticData" },
            { "root\\wmi", "SELECT * FROM BatteryCycleCount" },
            { "root\\wmi", "SELECT * FROM MSAcpi_ThermalZoneTemperature" },
        };
        std::vector<std::vector<Row>> rows;
        for (auto const& [name_space, wql] : queries)
            rows.push_back(query(root.string(), name_space, wql));
        return std::pair(rows, platform::power::read_power_status(root.string()).ac_line_status);
    };
    auto fifo = [](const fs::path& path) {
        // Removes first because mkfifo fails on an existing path, and one case replaces a folder.
        // The ASSERT inside a void lambda returns only from the lambda.
        fs::remove_all(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    };
    // A FIFO with no writer would hold a blocking open, and a read from a
    // device never ends; a folder answers no read.
    struct Case {
        const char* name;
        const char* path;
        std::function<void(const fs::path&)> put;
    };
    // Each case has a twin tree where the same path is simply removed, and the special file must
    // read exactly as the missing one. A read that blocked would hang the test rather than fail
    // it.
    const Case cases[] = {
        { "a FIFO as the maker", "class/dmi/id/sys_vendor", fifo },
        { "a FIFO as the charge", "class/power_supply/BAT0/capacity", fifo },
        { "a FIFO as the supply type", "class/power_supply/BAT0/type", fifo },
        { "a FIFO as the AC line", "class/power_supply/AC/online", fifo },
        { "a FIFO as a zone type", "class/thermal/thermal_zone2/type", fifo },
        { "a FIFO as a zone temperature", "class/thermal/thermal_zone2/temp", fifo },
        { "a FIFO as the supplies folder", "class/power_supply", fifo },
        { "a device as the maker", "class/dmi/id/sys_vendor",
            [](const fs::path& path) {
                fs::remove(path);
                // /dev/zero is a character device whose reads never run out.
                fs::create_symlink("/dev/zero", path);
            } },
        { "a folder as the charge", "class/power_supply/BAT0/capacity",
            [](const fs::path& path) {
                fs::remove(path);
                fs::create_directory(path);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::TempDir put;
        velmora::testing::TempDir missing;
        for (auto const* tree : { &put, &missing })
            fs::copy(fixture("laptop-discharging"), tree->path(), fs::copy_options::recursive);
        c.put(put.path() / c.path);
        fs::remove_all(missing.path() / c.path);
        EXPECT_EQ(read_everything(put.path()), read_everything(missing.path()));
    }

    // The kernel reaches attributes through symlinked folders: those are followed.
    velmora::testing::TempDir linked;
    fs::copy(fixture("laptop-discharging"), linked.path(), fs::copy_options::recursive);
    fs::create_directories(linked.path() / "devices");
    fs::rename(linked.path() / "class/power_supply/BAT0", linked.path() / "devices/BAT0");
    // The relative target is resolved from class/power_supply, two levels below the root. The tree
    // must read the same as the unmoved fixture.
    fs::create_directory_symlink("../../devices/BAT0", linked.path() / "class/power_supply/BAT0");
    EXPECT_EQ(read_everything(linked.path()), read_everything(fixture("laptop-discharging")));
}

TEST(LinuxWmi, RunTimeFromChargeAndCurrent)
{
    velmora::testing::TempDir root;
    auto battery = root.path() / "class/power_supply/BAT0";
    write(battery / "type", "Battery\n");
    write(battery / "status", "Discharging\n");
    // 2000000 / 800000 is 2.5 hours, 150 minutes. The minus sign on the current is ignored, and no
    // voltage file is needed for this ratio.
    write(battery / "charge_now", "2000000\n");
    // Some drivers give the current a sign while discharging.
    write(battery / "current_now", "-800000\n");
    EXPECT_EQ(query(root.path().string(), "root\\cimv2", "SELECT EstimatedRunTime FROM Win32_Battery"),
        (std::vector<Row> { { { "EstimatedRunTime", Variant(uint32_t(150)) } } }));
}

TEST(LinuxWmi, NamesAreCaseInsensitiveAndRowsUseTheClassSpelling)
{
    auto rows = query(fixture("full-on-mains"), "ROOT/WMI", "select cyclecount from batterycyclecount");
    EXPECT_EQ(rows, (std::vector<Row> { { { "CycleCount", Variant(uint32_t(12)) } } }));
}

TEST(LinuxWmi, ErrorsAreWmiCodes)
{
    auto root = fixture("laptop-discharging");
    struct Case {
        const char* name_space;
        const char* wql;
        const char* error;
    };
    // Three codes appear. An unknown namespace gives one, "root" alone included. A class not
    // served in the namespace gives another, even if the other namespace serves it. Anything
    // beyond a plain SELECT list FROM class gives the third: WHERE clauses, trailing text, other
    // verbs, missing commas and undeclared properties.
    const Case cases[] = {
        { "root\\default", "SELECT * FROM Win32_Battery", "HRESULT Call failed with: 0x8004100E" },
        { "root", "SELECT * FROM Win32_Battery", "HRESULT Call failed with: 0x8004100E" },
        { "root\\cimv2", "SELECT * FROM Win32_Processor", "HRESULT Call failed with: 0x80041010" },
        { "root\\cimv2", "SELECT * FROM BatteryStatus", "HRESULT Call failed with: 0x80041010" },
        { "root\\wmi", "SELECT * FROM Win32_Battery", "HRESULT Call failed with: 0x80041010" },
        { "root\\wmi", "SELECT * FROM Lenovo_BiosSetting", "HRESULT Call failed with: 0x80041010" },
        { "root\\wmi", "SELECT * FROM AsusAtkWmiMethod", "HRESULT Call failed with: 0x80041010" },
        { "root\\wmi", "SELECT * FROM ASUSWMI", "HRESULT Call failed with: 0x80041010" },
        { "root\\wmi", "", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT FROM BatteryStatus", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT * BatteryStatus", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT * FROM", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT ChargeRate, FROM BatteryStatus", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT ChargeRate DischargeRate FROM BatteryStatus", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT * FROM BatteryStatus WHERE Active = TRUE", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "SELECT * FROM BatteryStatus; DROP", "HRESULT Call failed with: 0x80041017" },
        { "root\\wmi", "DELETE * FROM BatteryStatus", "HRESULT Call failed with: 0x80041017" },
        // A property the class does not declare.
        { "root\\wmi", "SELECT Rate FROM BatteryStatus", "HRESULT Call failed with: 0x80041017" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name_space) + " " + c.wql);
        EXPECT_EQ(query_error(root, c.name_space, c.wql), c.error);
    }
}

TEST(LinuxWmi, ConnectUsesTheSysfsRootFromTheEnvironment)
{
    // setenv may invalidate the pointer getenv returns, so the old text is copied into saved
    // first.
    char const* previous = std::getenv("VELMORA_SYSFS_ROOT");
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("VELMORA_SYSFS_ROOT", fixture("full-on-mains").c_str(), 1);
    // With nullptr installed, platform::wmi::connect uses its own Linux provider, which takes its
    // root from VELMORA_SYSFS_ROOT.
    platform::testing::ScopedWmiProvider linux_provider(nullptr);
    auto connection = platform::wmi::connect("root\\cimv2");
    ASSERT_TRUE(connection.has_value());
    auto rows = (*connection)->query("SELECT EstimatedChargeRemaining FROM Win32_Battery");
    // The variable is restored before the remaining assertions, so their failure cannot leave it
    // set for later tests.
    if (saved)
        ::setenv("VELMORA_SYSFS_ROOT", saved->c_str(), 1);
    else
        ::unsetenv("VELMORA_SYSFS_ROOT");
    ASSERT_TRUE(rows.has_value());
    // The full-on-mains tree reports 100.
    EXPECT_EQ(*rows, (std::vector<Row> { { { "EstimatedChargeRemaining", Variant(uint16_t(100)) } } }));
}

TEST(LinuxPowerStatus, AcLineFromMainsAndUsbSupplies)
{
    struct Case {
        const char* fixture;
        uint8_t ac_line;
    };
    const Case cases[] = {
        { "laptop-discharging", 0 },
        { "laptop-charging", 1 }, // a USB-C charger; the other USB port is offline
        { "full-on-mains", 1 },
        { "no-thermal", 1 },
        { "desktop", 255 },
        { "two-batteries", 255 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.fixture);
        // Each fixture root is read directly, with no WMI connection involved.
        EXPECT_EQ(platform::power::read_power_status(fixture(c.fixture)).ac_line_status, c.ac_line);
    }
}
