#pragma once
// Who made the machine and which model it is, found once at start-up; the
// maker's name decides the charge-limit back-end (backends/select.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "backends/select.hpp"
#include "error.hpp"

namespace velmora {

struct SystemInfo {
    std::string manufacturer; // trimmed; may be empty
    std::string model;        // the model, else the product family; trimmed; may be empty
};

// Reads Win32_ComputerSystem in root\cimv2. No row is no failure: both texts
// stay empty. It sets up COM for the calling thread, so the start-up step
// runs it on a thread of its own.
[[nodiscard]] Result<SystemInfo> identify_system();

// A REG_SZ value under HKLM\HARDWARE\DESCRIPTION\System\BIOS through `reg
// query`; none when reg cannot run, fails, or prints no such value.
[[nodiscard]] std::optional<std::string> read_bios_registry_value(std::string_view name);

// The start-up step: identify_system on a short-lived thread, waited for at
// once; on failure a warning and the BIOS values of the registry instead.
// Logs what was found. Always gives a SystemInfo.
SystemInfo identify_system_at_startup();

}
