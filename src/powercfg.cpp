/*
 * Runs powercfg only for its side effect and reduces the outcome to either success or a Shell
 * error.
 */
#include "powercfg.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"

namespace velmora {

Result<void> run_powercfg_for_effect(std::vector<std::string> args, std::string_view failure_text)
{
    auto ran = platform::run_program({
        .program = "powercfg",
        .args = std::move(args),
        .streams = platform::Streams::Inherit,
        .timeout = std::nullopt,
    });
    if (!ran)
        return std::unexpected(AppError::shell(ran.error().message));
    if (ran->exit_code != 0)
        return std::unexpected(AppError::shell(fmt::format("{}Some({})", failure_text, ran->exit_code)));
    return {};
}

}
