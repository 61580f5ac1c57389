#pragma once
// The one way a back-end runs a PowerShell script.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velmora {

// A firmware call that hangs must not hold its thread for ever.
inline constexpr std::chrono::milliseconds POWERSHELL_TIME_BOUND = std::chrono::seconds(60);

// Runs `powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command
// <script>` with empty input. Exit code 0 gives the standard output without
// white space at its ends; any other exit code gives Shell with the standard
// error as it was written; a start failure gives Shell with the system's
// message; a run past the bound is killed and gives Shell as well.
[[nodiscard]] Result<std::string> run_powershell(std::string_view script);
[[nodiscard]] Result<std::string> run_powershell(std::string_view script, std::chrono::milliseconds bound);

// What a run cut short by the bound reports: "powershell no respondió en 60 s".
[[nodiscard]] std::string powershell_timeout_text(std::chrono::milliseconds bound);

// The script with each "{}" replaced, in order, by one of the numbers in
// decimal. The count must match: the scripts are fixed texts.
[[nodiscard]] std::string script_with_numbers(std::string_view script, std::initializer_list<uint32_t> numbers);

}
