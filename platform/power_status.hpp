#pragma once
// The system's power status, as GetSystemPowerStatus reports the AC line.
// On Linux: 1 when a supply of type Mains or USB (USB-C chargers show up as
// USB) is online, 0 when such supplies exist and all are offline, 255 when
// there is none.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace platform::power {

struct SystemPowerStatus {
    // 0 offline, 1 online, 255 unknown.
    uint8_t ac_line_status { 255 };
};

// The current status, or the system's error when it cannot be had.
[[nodiscard]] std::expected<SystemPowerStatus, std::error_code> get_system_power_status();

// The Linux reading over a sysfs root.
[[nodiscard]] SystemPowerStatus read_power_status(const std::string& sysfs_root);

// Replaces what get_system_power_status answers (an empty function restores
// the system's). Returns the previous one. For tests; not meant to change
// while readings run.
using PowerStatusSource = std::function<std::expected<SystemPowerStatus, std::error_code>()>;
PowerStatusSource set_power_status_source(PowerStatusSource);

}
