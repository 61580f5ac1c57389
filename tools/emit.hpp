#pragma once
// Small helpers the generators share for writing C++ source.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gen {

// A C++ string literal holding the text exactly (UTF-8 bytes escaped as octal).
std::string literal(std::string_view text);

// "{0x01,0x02,...}" in lines of twenty.
std::string byte_list(std::vector<std::uint8_t> const& bytes);

bool write_if_changed(std::string const& path, std::string const& content);

std::string read_all(std::string const& path);

}
