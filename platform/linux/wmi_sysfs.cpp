// The Linux WMI provider: the battery, thermal and machine classes the program
// asks for, answered from the kernel's power-supply, thermal-zone and DMI
// attributes, with the property types the Windows classes declare.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "platform/linux/sysfs.hpp"
#include "platform/linux/wmi_query.hpp"
#include "platform/wmi.hpp"

namespace platform::wmi {

namespace {

namespace fs = std::filesystem;

// HRESULTs passed back through WmiError::hresult when a namespace, class or query is refused.
constexpr uint32_t WBEM_E_INVALID_NAMESPACE = 0x8004100E;
constexpr uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
constexpr uint32_t WBEM_E_INVALID_QUERY = 0x80041017;

// What Win32_Battery reports as the run time when it has no estimate.
constexpr uint32_t RUN_TIME_UNKNOWN = 71582788;

// One instance's attribute folder, each attribute read at most once per query.
// Values are handed out as copies: the caches grow while a row is computed.
class Attributes {
public:
    explicit Attributes(fs::path folder) : m_folder(std::move(folder)) { }

    // A missing attribute is cached as none too, so an absent or unreadable file is tried only
    // once per instance; the linear search suits the few names a row uses.
    std::optional<std::string> text(std::string_view name)
    {
        for (auto const& [key, value] : m_texts) {
            if (key == name)
                return value;
        }
        m_texts.emplace_back(std::string(name), sysfs::read_attribute(m_folder / name));
        return m_texts.back().second;
    }

    // Separate from the text cache: a name read both as text and as an integer is read from disk
    // twice.
    std::optional<int64_t> integer(std::string_view name)
    {
        for (auto const& [key, value] : m_integers) {
            if (key == name)
                return value;
        }
        m_integers.emplace_back(std::string(name), sysfs::read_integer(m_folder / name));
        return m_integers.back().second;
    }

private:
    fs::path m_folder;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_texts;
    std::vector<std::pair<std::string, std::optional<int64_t>>> m_integers;
};

// A reading in the property's integer type: truncated, saturating at its limits.
template<typename Int>
Int clamp_to(double value)
{
    constexpr Int low = std::numeric_limits<Int>::min();
    constexpr Int high = std::numeric_limits<Int>::max();
    if (std::isnan(value))
        return 0;
    // Limits are compared as doubles before the cast, where the top of uint64_t rounds up to 2^64.
    // Example: clamp_to<uint16_t>(70000.0) is 65535, clamp_to<uint32_t>(-3.7) is 0,
    // clamp_to<int32_t>(-3.7) is -3.
    if (value <= static_cast<double>(low))
        return low;
    if (value >= static_cast<double>(high))
        return high;
    return static_cast<Int>(value);
}

// Texts from the kernel are bytes; WMI texts are Unicode, so a broken UTF-8
// sequence becomes U+FFFD.
std::string as_unicode_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no valid sequence and get count 0.
        size_t count = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3 : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
        bool valid = count > 0 && i + count <= bytes.size();
        for (size_t k = 1; valid && k < count; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            // Overlong forms, surrogates and code points above U+10FFFF.
            if (k == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) || (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F)))
                valid = false;
        }
        if (valid) {
            out.append(bytes.substr(i, count));
            i += count;
        } else {
            // One replacement per bad byte, then decoding resumes at the next byte. Example: E2 82
            // at the very end gives two U+FFFD, since E2 lacks its third byte and 82 is no lead
            // byte.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<Variant> text_property(Attributes& files, std::string_view name)
{
    auto text = files.text(name);
    if (!text)
        return std::nullopt;
    return Variant(as_unicode_text(*text));
}

// --- batteries -----------------------------------------------------------

std::optional<double> design_volts(Attributes& battery)
{
    // voltage_min_design is in µV; 11,400,000 gives 11.4 V.
    auto microvolts = battery.integer("voltage_min_design");
    if (!microvolts)
        return std::nullopt;
    return static_cast<double>(*microvolts) / 1e6;
}

// An energy in mWh: energy_<kind> (µWh), or charge_<kind> (µAh) at the design voltage.
std::optional<double> milliwatt_hours(Attributes& battery, std::string_view kind)
{
    std::string name(kind);
    // The energy attribute wins whenever present; charge is consulted only without it.
    if (auto energy = battery.integer("energy_" + name))
        return static_cast<double>(*energy) / 1000.0;
    auto charge = battery.integer("charge_" + name);
    auto volts = design_volts(battery);
    if (!charge || !volts)
        return std::nullopt;
    // µAh over 1000 is mAh, times volts gives mWh. Example: charge_now 3,000,000 µAh at 11,400,000
    // µV is 3000 × 11.4 = 34,200 mWh.
    return static_cast<double>(*charge) / 1000.0 * *volts;
}

// The battery's power in mW, without sign: power_now (µW), or current_now (µA)
// at voltage_now (µV). Drivers differ in the sign they give it.
std::optional<double> milliwatts(Attributes& battery)
{
    if (auto power = battery.integer("power_now"))
        return std::abs(static_cast<double>(*power)) / 1000.0;
    auto current = battery.integer("current_now");
    auto voltage = battery.integer("voltage_now");
    if (!current || !voltage)
        return std::nullopt;
    // Example: current_now 1,500,000 µA at voltage_now 12,000,000 µV is 1500 mA × 12 V = 18,000
    // mW.
    return std::abs(static_cast<double>(*current) / 1000.0 * static_cast<double>(*voltage) / 1e6);
}

bool status_is(Attributes& battery, std::string_view status)
{
    auto text = battery.text("status");
    // Exact, case-sensitive match on the text with its line feed already removed; an absent status
    // never matches.
    return text && *text == status;
}

std::optional<Variant> battery_charge_remaining(Attributes& battery)
{
    // capacity is already a percentage; clamping turns a negative value into 0 and a huge one into
    // 65535.
    if (auto capacity = battery.integer("capacity"))
        return Variant(clamp_to<uint16_t>(static_cast<double>(*capacity)));
    // Some drivers give no percentage; Windows works it out from the
    // remaining and full capacities, and so do we.
    auto now = milliwatt_hours(battery, "now");
    auto full = milliwatt_hours(battery, "full");
    // A zero or negative full capacity yields none rather than a division by it. Example: 30,000
    // mWh of 40,000 rounds to 75.
    if (!now || !full || *full <= 0)
        return std::nullopt;
    return Variant(clamp_to<uint16_t>(std::round(*now / *full * 100.0)));
}

std::optional<Variant> battery_status(Attributes& battery)
{
    auto status = battery.text("status");
    if (!status)
        return std::nullopt;
    // Any status text not listed, such as Unknown, gives 10.
    uint16_t code = *status == "Discharging" ? 1 : *status == "Not charging" ? 2 : *status == "Full" ? 3 : *status == "Charging" ? 6 : 10;
    return Variant(code);
}

std::optional<Variant> battery_chemistry(Attributes& battery)
{
    auto technology = battery.text("technology");
    if (!technology)
        return std::nullopt;
    auto const& t = *technology;
    // Any technology text not listed gives 1.
    uint16_t code = t == "Li-ion" ? 6 : t == "Li-poly" ? 8 : t == "NiMH" ? 5 : t == "NiCd" ? 4 : t == "Unknown" ? 2 : 1;
    return Variant(code);
}

std::optional<Variant> battery_design_voltage(Attributes& battery)
{
    auto microvolts = battery.integer("voltage_min_design");
    if (!microvolts)
        return std::nullopt;
    // µV to mV: 11,400,000 becomes 11400.
    return Variant(clamp_to<uint64_t>(static_cast<double>(*microvolts) / 1000.0));
}

std::optional<Variant> battery_run_time(Attributes& battery)
{
    // Any status but Discharging, including none, reports the unknown run time instead of leaving
    // the property out.
    if (!status_is(battery, "Discharging"))
        return Variant(RUN_TIME_UNKNOWN);
    // Stored energy over power, or stored charge over current: hours either way.
    std::optional<double> hours;
    auto energy = battery.integer("energy_now");
    auto power = battery.integer("power_now");
    // Energy pairs only with power and charge only with current, so the units cancel to hours; a
    // zero power falls through to the charge pair instead of dividing by it.
    if (energy && power && *power != 0) {
        hours = static_cast<double>(*energy) / std::abs(static_cast<double>(*power));
    } else {
        auto charge = battery.integer("charge_now");
        auto current = battery.integer("current_now");
        if (charge && current && *current != 0)
            hours = static_cast<double>(*charge) / std::abs(static_cast<double>(*current));
    }
    if (!hours)
        return Variant(RUN_TIME_UNKNOWN);
    // Hours to minutes. Example: energy_now 40,000,000 µWh over power_now 10,000,000 µW is 4
    // hours, 240 minutes.
    return Variant(clamp_to<uint32_t>(*hours * 60.0));
}

std::optional<Variant> battery_rate_when(Attributes& battery, std::string_view status)
{
    auto rate = milliwatts(battery);
    if (!rate)
        return std::nullopt;
    // With a rate known but another status the value is 0, not absent: while discharging,
    // ChargeRate is 0 and DischargeRate carries the reading.
    return Variant(status_is(battery, status) ? clamp_to<int32_t>(*rate) : int32_t(0));
}

std::optional<Variant> battery_capacity(Attributes& battery, std::string_view kind)
{
    auto value = milliwatt_hours(battery, kind);
    if (!value)
        return std::nullopt;
    // mWh, truncated; absent when neither energy_<kind> nor charge_<kind> with a design voltage
    // can be read.
    return Variant(clamp_to<uint32_t>(*value));
}

std::optional<Variant> battery_cycle_count(Attributes& battery)
{
    auto count = battery.integer("cycle_count");
    if (!count)
        return std::nullopt;
    // A negative count clamps to 0.
    return Variant(clamp_to<uint32_t>(static_cast<double>(*count)));
}

// --- thermal zones -----------------------------------------------------------

std::optional<Variant> zone_temperature(Attributes& zone)
{
    // Millidegrees Celsius back to the firmware's tenths of a kelvin, undoing
    // the ACPI driver's own conversion (which takes 2732 for 0 °C).
    auto millidegrees = zone.integer("temp");
    if (!millidegrees)
        return std::nullopt;
    // Example: temp 45000 is 450 tenths of a degree, plus 2732 gives 3182; at -273.2 °C or below
    // the result clamps to 0.
    return Variant(clamp_to<uint32_t>(std::round(static_cast<double>(*millidegrees) / 100.0) + 2732.0));
}

// --- classes -------------------------------------------------------------

using Getter = std::function<std::optional<Variant>(Attributes&)>;

// A property's name as rows carry it and the function that reads it from one instance's folder;
// none leaves the property out of the row.
struct PropertyDef {
    std::string_view name;
    Getter get;
};

// Which folders a class's rows come from; instance_folders turns each value into paths.
enum class Instances { Batteries, ComputerSystem, AcpiThermalZones };

// The order of properties is the order in which SELECT * reads them.
struct ClassDef {
    std::string_view name_space;
    std::string_view name;
    Instances instances;
    std::vector<PropertyDef> properties;
};

const std::vector<ClassDef>& classes()
{
    // Built once on the first call; lambdas bind the attribute name or kind that the shared
    // helpers take as a second argument.
    static const std::vector<ClassDef> table {
        { "root\\cimv2", "Win32_Battery", Instances::Batteries,
            {
                { "BatteryStatus", battery_status },
                { "Chemistry", battery_chemistry },
                { "DesignVoltage", battery_design_voltage },
                { "EstimatedChargeRemaining", battery_charge_remaining },
                { "EstimatedRunTime", battery_run_time },
            } },
        { "root\\cimv2", "Win32_ComputerSystem", Instances::ComputerSystem,
            {
                { "Manufacturer", [](Attributes& dmi) { return text_property(dmi, "sys_vendor"); } },
                { "Model", [](Attributes& dmi) { return text_property(dmi, "product_name"); } },
                { "SystemFamily", [](Attributes& dmi) { return text_property(dmi, "product_family"); } },
            } },
        { "root\\wmi", "BatteryStatus", Instances::Batteries,
            {
                { "ChargeRate", [](Attributes& b) { return battery_rate_when(b, "Charging"); } },
                { "DischargeRate", [](Attributes& b) { return battery_rate_when(b, "Discharging"); } },
                { "RemainingCapacity", [](Attributes& b) { return battery_capacity(b, "now"); } },
            } },
        { "root\\wmi", "BatteryFullChargedCapacity", Instances::Batteries,
            { { "FullChargedCapacity", [](Attributes& b) { return battery_capacity(b, "full"); } } } },
        { "root\\wmi", "BatteryStaticData", Instances::Batteries,
            {
                { "DesignedCapacity", [](Attributes& b) { return battery_capacity(b, "full_design"); } },
                { "DeviceName", [](Attributes& b) { return text_property(b, "model_name"); } },
                { "ManufactureName", [](Attributes& b) { return text_property(b, "manufacturer"); } },
                { "SerialNumber", [](Attributes& b) { return text_property(b, "serial_number"); } },
            } },
        { "root\\wmi", "BatteryCycleCount", Instances::Batteries, { { "CycleCount", battery_cycle_count } } },
        { "root\\wmi", "MSAcpi_ThermalZoneTemperature", Instances::AcpiThermalZones,
            { { "CurrentTemperature", zone_temperature } } },
    };
    return table;
}

// Case-insensitive for ASCII letters only; every other byte must match exactly.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The known namespace this name denotes ("ROOT/WMI" is root\wmi), or none.
std::optional<std::string_view> canonical_namespace(std::string_view name)
{
    std::string normal(name);
    for (char& c : normal) {
        if (c == '/')
            c = '\\';
    }
    // The view returned refers to a string literal, not to name, so SysfsConnection can keep it as
    // a string_view after the caller's text is gone.
    for (std::string_view known : { std::string_view("root\\cimv2"), std::string_view("root\\wmi") }) {
        if (same_name(normal, known))
            return known;
    }
    return std::nullopt;
}

// The attribute folders of the class's instances, in the order rows are given.
std::vector<fs::path> instance_folders(const fs::path& root, Instances instances)
{
    std::vector<fs::path> folders;
    switch (instances) {
    case Instances::Batteries: {
        // System batteries only: a wireless mouse's battery has the scope "Device".
        auto supplies = root / "class" / "power_supply";
        // list_folder sorts names bytewise, so batteries come as BAT0 then BAT1. An absent type
        // never equals Battery and is skipped; an absent scope is not Device and is kept.
        for (auto const& name : sysfs::list_folder(supplies)) {
            auto folder = supplies / name;
            if (sysfs::read_attribute(folder / "type") != "Battery" || sysfs::read_attribute(folder / "scope") == "Device")
                continue;
            folders.push_back(std::move(folder));
        }
        break;
    }
    case Instances::ComputerSystem:
        // Windows always has exactly one computer system.
        folders.push_back(root / "class" / "dmi" / "id");
        break;
    case Instances::AcpiThermalZones: {
        auto thermal = root / "class" / "thermal";
        std::vector<std::pair<unsigned long, std::string>> zones;
        for (auto const& name : sysfs::list_folder(thermal)) {
            constexpr std::string_view prefix = "thermal_zone";
            // A bare thermal_zone has no number and is skipped.
            if (!name.starts_with(prefix) || name.size() == prefix.size())
                continue;
            // Only decimal digits, and a number that fits: another folder is no zone of ours.
            std::string_view digits = std::string_view(name).substr(prefix.size());
            unsigned long number = 0;
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            // from_chars accepts no sign and reports overflow, so thermal_zone-1 or a number past
            // unsigned long is skipped.
            if (error != std::errc() || end != digits.data() + digits.size())
                continue;
            zones.emplace_back(number, name);
        }
        // Zone numbers in numeric order: thermal_zone10 comes after thermal_zone9.
        std::sort(zones.begin(), zones.end());
        for (auto const& [number, name] : zones) {
            // Zones whose type is not acpitz, or cannot be read, give no row.
            if (sysfs::read_attribute(thermal / name / "type") == "acpitz")
                folders.push_back(thermal / name);
        }
        break;
    }
    }
    return folders;
}

class SysfsConnection final : public Connection {
public:
    SysfsConnection(fs::path root, std::string_view name_space) : m_root(std::move(root)), m_namespace(name_space) { }

    // Parses, finds the class in this connection's namespace, resolves the wanted properties, then
    // reads one row per instance folder.
    std::expected<std::vector<Row>, WmiError> query(std::string_view wql) override
    {
        auto select = parse_wql(wql);
        if (!select)
            return std::unexpected(WmiError::hresult(WBEM_E_INVALID_QUERY));
        const ClassDef* wmi_class = nullptr;
        for (auto const& candidate : classes()) {
            // The class must belong to this namespace: Win32_Battery asked on root\wmi gives
            // INVALID_CLASS, not an empty result.
            if (candidate.name_space == m_namespace && same_name(candidate.name, select->class_name))
                wmi_class = &candidate;
        }
        if (!wmi_class)
            return std::unexpected(WmiError::hresult(WBEM_E_INVALID_CLASS));

        std::vector<const PropertyDef*> wanted;
        // SELECT * takes the table's properties in their listed order.
        if (select->properties.empty()) {
            for (auto const& property : wmi_class->properties)
                wanted.push_back(&property);
        } else {
            // Listed properties keep the query's order and its repeats; an unknown one fails the
            // whole query before any file is read.
            for (auto const& name : select->properties) {
                const PropertyDef* found = nullptr;
                for (auto const& property : wmi_class->properties) {
                    if (same_name(property.name, name))
                        found = &property;
                }
                // WMI refuses a query that names a property the class does not have.
                if (!found)
                    return std::unexpected(WmiError::hresult(WBEM_E_INVALID_QUERY));
                wanted.push_back(found);
            }
        }

        std::vector<Row> rows;
        for (auto& folder : instance_folders(m_root, wmi_class->instances)) {
            // A fresh Attributes per instance, so its cache serves only this row's properties and
            // each query reads current values.
            Attributes files(std::move(folder));
            Row row;
            for (auto const* property : wanted) {
                if (auto value = property->get(files))
                    row.insert_or_assign(std::string(property->name), std::move(*value));
            }
            // The row is kept even when no property could be read, so there is one row per
            // instance folder.
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    fs::path m_root;
    // Points at the literal returned by canonical_namespace and is compared exactly against the
    // table's namespaces.
    std::string_view m_namespace;
};

class SysfsProvider final : public Provider {
public:
    explicit SysfsProvider(std::string root) : m_root(std::move(root)) { }

    std::expected<std::unique_ptr<Connection>, WmiError> connect(std::string_view name_space) override
    {
        // The namespace is settled here, so a connection only ever holds one of the two known
        // ones.
        auto known = canonical_namespace(name_space);
        if (!known)
            return std::unexpected(WmiError::hresult(WBEM_E_INVALID_NAMESPACE));
        // Each connection gets its own copy of the root.
        return std::make_unique<SysfsConnection>(m_root, *known);
    }

private:
    fs::path m_root;
};

}

// Shared so the same provider can be installed with set_provider or made anew by connect.
std::shared_ptr<Provider> make_linux_provider(std::string sysfs_root) { return std::make_shared<SysfsProvider>(std::move(sysfs_root)); }

}
