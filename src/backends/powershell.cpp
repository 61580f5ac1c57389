/*
 * Runs a script text through the powershell program with captured output and a time bound, and
 * turns each kind of failure into a Shell error. Also builds the timeout message and fills "{}"
 * holes in the fixed script texts with numbers.
 */
#include "backends/powershell.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace velmora {

std::string powershell_timeout_text(std::chrono::milliseconds bound)
{
    // Whole seconds are shown in s, anything else in ms: 60000 gives "60 s" and 1500 gives "1500
    // ms".
    if (bound.count() % 1000 == 0)
        return fmt::format("powershell no respondió en {} s", bound.count() / 1000);
    return fmt::format("powershell no respondió en {} ms", bound.count());
}

Result<std::string> run_powershell(std::string_view script) { return run_powershell(script, POWERSHELL_TIME_BOUND); }

Result<std::string> run_powershell(std::string_view script, std::chrono::milliseconds bound)
{
    // The whole script goes in as the single argument after -Command.
    platform::RunOptions options {
        .program = "powershell",
        .args = { "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script) },
        .streams = platform::Streams::Capture,
        .timeout = bound,
    };
    auto result = platform::run_program(options);
    if (!result) {
        if (result.error().kind == platform::RunError::Kind::TimedOut)
            return std::unexpected(AppError::shell(powershell_timeout_text(bound)));
        return std::unexpected(AppError::shell(result.error().message));
    }
    if (result->exit_code != 0)
        return std::unexpected(AppError::shell(std::move(result->stderr_text)));
    // Only a zero exit code reaches this line; trimming drops PowerShell's trailing line breaks.
    return std::string(platform::trim_white_space(result->stdout_text));
}

// Fills the holes from left to right. For example, "BCT,{}" with {80} gives "BCT,80". An extra
// number or a hole left unfilled aborts the process with a message, since the fixed texts and
// their callers must agree.
std::string script_with_numbers(std::string_view script, std::initializer_list<uint32_t> numbers)
{
    std::string out;
    out.reserve(script.size() + numbers.size() * 10);
    auto next = numbers.begin();
    size_t at = 0;
    for (;;) {
        size_t hole = script.find("{}", at);
        if (hole == std::string_view::npos)
            break;
        if (next == numbers.end())
            break;
        out.append(script.substr(at, hole - at));
        out += std::to_string(*next++);
        at = hole + 2;
    }
    out.append(script.substr(at));
    if (next != numbers.end() || script.find("{}", at) != std::string_view::npos) {
        std::fprintf(stderr, "script_with_numbers: placeholder count does not match\n");
        std::abort();
    }
    return out;
}

}
