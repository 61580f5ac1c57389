#pragma once
// Runs powercfg for its effect, sharing this process's standard streams, as
// plan switching and the battery report do.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora {

// Shell with the system's message when powercfg cannot start; Shell with
// `failure_text` followed by the exit code as "Some(N)" when it ends with a
// code other than 0.
[[nodiscard]] Result<void> run_powercfg_for_effect(std::vector<std::string> args, std::string_view failure_text);

}
