#include "desktop_entry.hpp"

#include <span>

#include "shell/autostart.hpp"

namespace shell::desktop_entry {

std::string escape_string(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::string quote_exec_argument(std::string_view argument)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool const needs_quotes = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;

    std::string out;
    if (needs_quotes)
        out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Inside double quotes these four keep their meaning only when escaped.
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        out += c;
    }
    if (needs_quotes)
        out += '"';
    return out;
}

}

namespace shell {

std::string desktop_exec_value(std::string_view program, std::span<const std::string> args)
{
    // The quoting rule applies to the arguments, the string escapes to the
    // whole value (so a quoted backslash ends up as four).
    std::string line = desktop_entry::quote_exec_argument(program);
    for (auto const& argument : args) {
        line += ' ';
        line += desktop_entry::quote_exec_argument(argument);
    }
    return desktop_entry::escape_string(line);
}

}
