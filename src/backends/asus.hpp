#pragma once
// ASUS machines: the charge limit through the ATK class's DSTS and DEVS
// methods on the charge-limit device, reached only through PowerShell scripts.

#include <cstdint>
#include <string_view>

#include "backends/backend.hpp"

namespace velmora {

// The ATK device that holds the charge limit (0x00120057).
inline constexpr uint32_t ASUS_CHARGE_LIMIT_DEVICE = 1179735;

class AsusBackend final : public ChargeLimitBackend {
public:
    VendorKind kind() const override { return VendorKind::Asus; }
    // True when the probe script finds the ATK class.
    bool is_supported() const override;
    std::vector<uint8_t> supported_limits() const override { return offered_limits(); }
    // The status script's answer read by parse_asus_status; its error as it is.
    Result<std::optional<uint8_t>> current_limit() const override;
    // The limit itself first, then the mode value of 60, 80 or 100.
    Result<void> set_limit(uint8_t limit) const override;
};

// Sets the charge-limit device to `value` through DEVS.
Result<void> asus_devs(uint32_t value);

// The limit in the status script's output: the first line that is an
// unsigned 32-bit decimal number decides, through its lowest byte.
std::optional<uint8_t> parse_asus_status(std::string_view text);

}
