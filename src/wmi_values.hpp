#pragma once
// Small readers over WMI values shared by the battery, health and system readings.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/wmi.hpp"

namespace velmora {

// The row's property of that name, or nullptr when the row has none.
[[nodiscard]] const platform::wmi::Variant* wmi_property(const platform::wmi::Row& row, std::string_view name);

// A WMI value as a number: the integer kinds (but signed 8-bit) and both float
// kinds; none for an absent value and every other kind.
[[nodiscard]] std::optional<double> variant_to_f64(const platform::wmi::Variant* value);

// A text value with white space (as Unicode defines it) removed at both ends;
// the empty text for an absent value and for every kind that is not a text.
[[nodiscard]] std::string wmi_string(const platform::wmi::Variant* value);

// A connection to root\wmi, or Wmi with the client's text.
[[nodiscard]] Result<std::unique_ptr<platform::wmi::Connection>> open_wmi_namespace_wmi();

// Conversions of a reading to an integer: truncated toward zero, saturating
// at the type's limits, NaN giving 0.
[[nodiscard]] uint32_t saturating_u32(double value);
[[nodiscard]] int64_t saturating_i64(double value);

}
