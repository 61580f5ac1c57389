#pragma once
// Power plans: listing them and switching the active one with powercfg.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora {

struct PowerPlan {
    std::string guid; // as powercfg printed it, letter case kept
    std::string name; // between the parentheses, trimmed
    bool active { false };

    bool operator==(const PowerPlan&) const = default;
};

// The plans of a `powercfg /list` output, in its order; empty when no line
// matches. Fails with Parse only when the pattern cannot be compiled.
[[nodiscard]] Result<std::vector<PowerPlan>> parse_power_plan_list(std::string_view output);

// Runs `powercfg /list` and reads its plans. Its exit code is not examined:
// the plans it printed are the answer. Blocks until powercfg ends.
[[nodiscard]] Result<std::vector<PowerPlan>> list_power_plans();

// True when the whole text is a GUID: 8-4-4-4-12 hexadecimal digits of either
// case joined by hyphens, nothing before or after.
[[nodiscard]] bool is_power_plan_guid(std::string_view text);

// Makes the plan active with `powercfg /setactive GUID`. A text that is not a
// GUID is refused with Parse "GUID inválido" before any program starts.
// Blocks until powercfg ends.
[[nodiscard]] Result<void> activate_power_plan(std::string_view guid);

// The compact JSON array [{"guid":..,"name":..,"active":..},...].
[[nodiscard]] std::string write_power_plans(std::span<const PowerPlan>);

}
