/*
 * Names the vendor kinds, gathers a back-end's answers into a VendorInfo and writes that as JSON
 * by hand.
 */
#include "backends/backend.hpp"

#include <array>

#include <fmt/format.h>

#include "json.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 3> KIND_NAMES { "lenovo", "asus", "generic" };

}

// The enum's value indexes KIND_NAMES, so the array's order must match the enumerators. at()
// throws std::out_of_range for any other value.
std::string_view vendor_kind_name(VendorKind kind) { return KIND_NAMES.at(static_cast<size_t>(kind)); }

std::vector<uint8_t> offered_limits() { return { 60, 80, 100 }; }

VendorInfo build_vendor_info(std::string manufacturer, std::string model, const SharedBackend& backend)
{
    VendorInfo info;
    info.vendor = backend->kind();
    info.manufacturer = std::move(manufacturer);
    info.model = std::move(model);
    info.charge_limit_supported = backend->is_supported();
    info.supported_limits = backend->supported_limits();
    auto current = backend->current_limit();
    if (current)
        info.current_limit = *current;
    return info;
}

void write_vendor_kind(std::string& out, VendorKind kind)
{
    out += '"';
    out += vendor_kind_name(kind);
    out += '"';
}

std::string vendor_info_json(const VendorInfo& info)
{
    std::string out = "{\"vendor\":";
    write_vendor_kind(out, info.vendor);
    out += ",\"manufacturer\":";
    json::append_string(out, info.manufacturer);
    out += ",\"model\":";
    json::append_string(out, info.model);
    out += ",\"chargeLimitSupported\":";
    out += info.charge_limit_supported ? "true" : "false";
    // fmt formats uint8_t as a number, giving [60,80,100], or [] for an empty list.
    out += fmt::format(",\"supportedLimits\":[{}]", fmt::join(info.supported_limits, ","));
    out += ",\"currentLimit\":";
    out += info.current_limit ? std::to_string(*info.current_limit) : "null";
    out += '}';
    return out;
}

}
