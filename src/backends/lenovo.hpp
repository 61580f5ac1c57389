#pragma once
// Lenovo machines: the charge limit through Lenovo's firmware classes, reached
// only through PowerShell scripts.

#include <string_view>

#include "backends/backend.hpp"

namespace velmora {

class LenovoBackend final : public ChargeLimitBackend {
public:
    VendorKind kind() const override { return VendorKind::Lenovo; }
    // True when the probe script finds one of the five classes.
    bool is_supported() const override;
    std::vector<uint8_t> supported_limits() const override { return offered_limits(); }
    // Tries the three read scripts in turn; never an error.
    Result<std::optional<uint8_t>> current_limit() const override;
    // Tries the four write methods in turn; the first that answers wins.
    Result<void> set_limit(uint8_t limit) const override;
};

// Reads a limit from what a read script printed: 100 for a disabled setting,
// else the last 32-bit number of the first line whose last such number lies
// in 40 to 100.
std::optional<uint8_t> parse_lenovo_limit(std::string_view text);

}
