/*
 * Shared text helpers for the generators. literal and byte_list render data as C++ source,
 * read_all loads an input file whole and throws when it can't be opened, and write_if_changed
 * stores the output.
 */
#include "emit.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace gen {

std::string literal(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        // Other control and non-ASCII bytes become three-digit octal escapes. The fixed width
        // keeps a following digit out of the escape: byte 0xC3 followed by '1' gives \3031.
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\{:03o}", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string byte_list(std::vector<std::uint8_t> const& bytes)
{
    std::string out = "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A line break comes before every twentieth byte, and the trailing commas are valid in a
        // C++ initializer list.
        if (i % 20 == 0)
            out += "\n";
        out += fmt::format("{},", bytes[i]);
    }
    return out + "\n}";
}

bool write_if_changed(std::string const& path, std::string const& content)
{
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Equal content returns success without opening the file for writing, so its modification
        // time stays as it is.
        if (old == content)
            return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string read_all(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}
