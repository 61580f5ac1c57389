#pragma once
// Writing values of desktop-entry files (the freedesktop.org format).

#include <string>
#include <string_view>

namespace shell::desktop_entry {

// A value of type string: backslash, line break, tab and carriage return escaped.
[[nodiscard]] std::string escape_string(std::string_view);

// One argument of an Exec key, before the string escapes: quoted when it holds
// a reserved character (or is empty), '%' doubled so it is no field code.
[[nodiscard]] std::string quote_exec_argument(std::string_view);

}
