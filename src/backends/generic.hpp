#pragma once
// The back-end of every machine that is neither Lenovo nor ASUS: it offers no
// charge limit and starts no process.

#include "backends/backend.hpp"

namespace velmora {

class GenericBackend final : public ChargeLimitBackend {
public:
    VendorKind kind() const override { return VendorKind::Generic; }
    bool is_supported() const override { return false; }
    std::vector<uint8_t> supported_limits() const override { return {}; }
    Result<std::optional<uint8_t>> current_limit() const override { return std::optional<uint8_t> {}; }
    Result<void> set_limit(uint8_t) const override { return std::unexpected(AppError::vendor_unsupported()); }
};

}
