#pragma once
// The shell's error value: a display text, as the shell words it.

#include <string>

namespace shell {

struct Error {
    std::string message;
};

inline std::string const& to_string(Error const& error) { return error.message; }

}
