/*
 * Entry points of the generators. embed_assets and make_context return 0 once the output is
 * current and 1 when writing it fails.
 */
#pragma once

#include <string>

namespace gen {

int embed_assets(std::string const& dir, std::string const& output);
int resolve_permissions(std::string const& capability, std::string const& catalogues, std::string const& output, std::string const& json_output);
int make_context(std::string const& config, std::string const& window_icon, std::string const& notification_icon,
    std::string const& output, bool development);

}
