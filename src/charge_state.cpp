/*
 * Maps ChargeState values to their lowercase names and back, and writes the state entry for JSON
 * objects.
 */
#include "battery.hpp"

#include <array>

namespace velmora {

namespace {

// Each name's position equals its enum value, since both lookups cast between the index and
// ChargeState.
constexpr std::array<std::string_view, 5> NAMES { "charging", "discharging", "full", "idle", "unknown" };

}

std::string_view charge_state_name(ChargeState state) { return NAMES[static_cast<size_t>(state)]; }

std::optional<ChargeState> charge_state_from_name(std::string_view name)
{
    for (size_t i = 0; i < NAMES.size(); ++i) {
        if (NAMES[i] == name)
            return static_cast<ChargeState>(i);
    }
    return std::nullopt;
}

void write_state_entry(std::string& out, ChargeState state)
{
    out += "\"state\":\"";
    out += charge_state_name(state);
    out += '"';
}

}
