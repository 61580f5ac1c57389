#pragma once
// The shell core's own commands: "plugin:event|…", "plugin:window|…", "plugin:app|…", "plugin:path|…".

#include <string>

#include "app_core.hpp"

namespace shell::detail {

bool event_command(AppCore&, PluginCall&);
bool window_command(AppCore&, PluginCall&);
bool app_command(AppCore&, PluginCall&);
bool path_command(AppCore&, PluginCall&);

std::string ipc_page_script();

inline constexpr char const* shell_version = "0.2.0";

}
