#pragma once
// The charge-limit interface that every maker's back-end implements, and the
// description of the machine's charge-limit abilities that the interface shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora {

enum class VendorKind : uint8_t { Lenovo = 0, Asus = 1, Generic = 2 };

// "lenovo", "asus", "generic".
std::string_view vendor_kind_name(VendorKind);

// A back-end keeps no state: one instance is shared read-only by every thread,
// and each call runs its own scripts.
class ChargeLimitBackend {
public:
    virtual ~ChargeLimitBackend() = default;

    virtual VendorKind kind() const = 0;
    // Whether this machine answers the back-end's probe.
    virtual bool is_supported() const = 0;
    // The limits the interface offers.
    virtual std::vector<uint8_t> supported_limits() const = 0;
    // A percentage, none when no limit could be read, or an error.
    virtual Result<std::optional<uint8_t>> current_limit() const = 0;
    virtual Result<void> set_limit(uint8_t limit) const = 0;
};

using SharedBackend = std::shared_ptr<const ChargeLimitBackend>;

// 60, 80 and 100: the limits the Lenovo and ASUS back-ends offer.
std::vector<uint8_t> offered_limits();

struct VendorInfo {
    VendorKind vendor { VendorKind::Generic };
    std::string manufacturer;
    std::string model;
    bool charge_limit_supported { false };
    std::vector<uint8_t> supported_limits;
    std::optional<uint8_t> current_limit;
};

// Asks the back-end afresh every time; never fails (an error reading the
// current limit only leaves it empty).
VendorInfo build_vendor_info(std::string manufacturer, std::string model, const SharedBackend& backend);

// Appends the JSON text of the kind, with its quotes.
void write_vendor_kind(std::string& out, VendorKind);
// The compact JSON object with the keys vendor, manufacturer, model,
// chargeLimitSupported, supportedLimits and currentLimit, in that order.
std::string vendor_info_json(const VendorInfo&);

}
