/*
 * Identifies the machine's maker and model, first through WMI and then, if that fails, through the
 * BIOS values in the registry. identify_system_at_startup runs identify_system on a thread it
 * joins immediately. If that fails, it turns to from_registry, which calls
 * read_bios_registry_value for each name. That function runs `reg query`, and find_string_value
 * picks the named REG_SZ line out of its output. The result is logged and returned, and nothing is
 * kept afterwards.
 */
#include "system.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wmi.hpp"
#include "shell/log.hpp"
#include "wmi_values.hpp"

namespace velmora {

namespace {

constexpr std::string_view LOG_TARGET = "velmora_lib";
constexpr std::string_view BIOS_KEY = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr std::string_view STRING_TYPE = "REG_SZ";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Only ASCII letters are folded; every other byte, including UTF-8 bytes, is compared
    // unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The value of `name` in `reg query` output: a line "<name>    REG_SZ    <value>".
std::optional<std::string> find_string_value(std::string_view output, std::string_view name)
{
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        std::string_view line = end == std::string_view::npos ? output.substr(at) : output.substr(at, end - at);
        // The next search starts after the newline, and a final line with no newline is taken
        // whole.
        at = end == std::string_view::npos ? output.size() : end + 1;
        // Trimming removes the indentation and any carriage return left by CRLF output.
        line = platform::trim_white_space(line);
        if (line.empty())
            continue;
        // The first "REG_SZ" in the line divides the name before it from the value after it. For
        // example, "    SystemManufacturer    REG_SZ    Acme" gives "Acme" for SystemManufacturer.
        size_t type = line.find(STRING_TYPE);
        if (type == std::string_view::npos)
            continue;
        // The whole name must match, ignoring ASCII case, so a longer value name that starts with
        // `name` is skipped.
        if (!equals_ignoring_ascii_case(platform::trim_white_space(line.substr(0, type)), name))
            continue;
        return std::string(platform::trim_white_space(line.substr(type + STRING_TYPE.size())));
    }
    return std::nullopt;
}

SystemInfo from_registry()
{
    SystemInfo info;
    info.manufacturer = read_bios_registry_value("SystemManufacturer").value_or("");
    auto product = read_bios_registry_value("SystemProductName");
    // An empty product name counts as missing, and the family is tried instead. Values that cannot
    // be read become empty strings, so this never fails.
    if (product && !product->empty())
        info.model = std::move(*product);
    else
        info.model = read_bios_registry_value("SystemFamily").value_or("");
    return info;
}

}

Result<SystemInfo> identify_system()
{
    auto connection = platform::wmi::connect("root\\cimv2");
    if (!connection)
        return std::unexpected(error_from_wmi(std::move(connection.error())));
    auto rows = (*connection)->query("SELECT Manufacturer, Model, SystemFamily FROM Win32_ComputerSystem");
    if (!rows)
        return std::unexpected(error_from_wmi(std::move(rows.error())));
    SystemInfo info;
    // A query that returns no rows is still a success, with both texts empty.
    if (rows->empty())
        return info;
    auto const& row = rows->front();
    info.manufacturer = wmi_string(wmi_property(row, "Manufacturer"));
    info.model = wmi_string(wmi_property(row, "Model"));
    // An empty Model falls back to SystemFamily, as the registry path does with SystemProductName.
    if (info.model.empty())
        info.model = wmi_string(wmi_property(row, "SystemFamily"));
    return info;
}

std::optional<std::string> read_bios_registry_value(std::string_view name)
{
    auto result = platform::run_program({
        .program = "reg",
        .args = { "query", std::string(BIOS_KEY), "/v", std::string(name) },
        .streams = platform::Streams::Capture,
    });
    // If reg cannot start, or exits with a non-zero code (as it does for a missing value), the
    // result is none.
    if (!result || result->exit_code != 0)
        return std::nullopt;
    return find_string_value(result->stdout_text, name);
}

SystemInfo identify_system_at_startup()
{
    std::optional<Result<SystemInfo>> outcome;
    try {
        // outcome is captured by reference and read only after join returns, so the thread's write
        // is complete before it is read.
        std::thread identifier([&outcome] { outcome = identify_system(); });
        identifier.join();
    } catch (const std::system_error& error) {
        // Without that thread start-up cannot go on.
        std::fprintf(stderr, "no se pudo iniciar el hilo de identificación: %s\n", error.what());
        std::abort();
    }

    SystemInfo info;
    // The registry fallback is used both for a WMI error and for an outcome that was never set.
    if (outcome && outcome->has_value()) {
        info = std::move(**outcome);
    } else {
        shell::log::warn(LOG_TARGET, "identify_system falló; probando fallback por registro");
        info = from_registry();
    }
    shell::log::info(LOG_TARGET, "sistema detectado: manufacturer={} model={}", platform::quoted(info.manufacturer),
        platform::quoted(info.model));
    return info;
}

}
