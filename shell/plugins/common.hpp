/*
 * Argument helper shared by the shell's plug-ins.
 */
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/plugin.hpp"

namespace shell::plugins::detail {

// The string argument `key`, or the rejection already sent.
inline std::optional<std::string> string_arg(PluginCall& call, char const* key)
{
    // On nullopt the call is already rejected with the whole key named, so the caller must return
    // without answering again.
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) {
        call.responder.reject(invalid_args_text(call.key(), key, "expected a string"));
        return std::nullopt;
    }
    return it->get<std::string>();
}

}
