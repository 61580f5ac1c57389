#pragma once
// The command dispatcher: the seventeen commands of the web interface.

#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace velmora {

// Takes a call from the page. True when the name is one of the program's
// commands (the call is then answered, in place or by its task); false, with
// the call unanswered, otherwise.
bool invoke_handler(shell::Invoke& call);

// Raises "vendor://update" with a null payload towards every listener.
std::expected<void, shell::Error> emit_vendor_update(const shell::AppHandle&);

// The PowerShell command that starts `executable` elevated. Every single quote
// (ASCII and the typographic ones PowerShell also ends a quoted text at) is
// doubled, so the path stays one quoted value.
std::string elevated_start_command(std::string_view executable);

}
