/*
 * Maps the autostart commands onto Autostart: enable and disable answer null, is_enabled answers
 * the boolean, and any failure or unknown command name becomes error text; the arguments are
 * ignored.
 */
#include <fmt/format.h>

#include "shell/autostart.hpp"

namespace shell {

std::expected<nlohmann::json, std::string> handle_autostart_command(
    Autostart const& autostart, std::string_view command, nlohmann::json const&)
{
    if (command == "enable") {
        if (auto done = autostart.enable(); !done)
            return std::unexpected(done.error());
        return nullptr;
    }
    if (command == "disable") {
        if (auto done = autostart.disable(); !done)
            return std::unexpected(done.error());
        return nullptr;
    }
    if (command == "is_enabled") {
        auto enabled = autostart.is_enabled();
        if (!enabled)
            return std::unexpected(enabled.error());
        return *enabled;
    }
    return std::unexpected(fmt::format("autostart has no command \"{}\"", command));
}

}
