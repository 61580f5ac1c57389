#pragma once
// Decoding of command arguments with exact typing: an unsigned argument takes
// only a JSON integer in its range, a text only a JSON string. Failures carry
// the shell's own wording, naming the command and the key.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.hpp"

namespace velmora::args {

std::expected<uint8_t, std::string> u8(std::string_view command, const nlohmann::ordered_json& args, std::string_view key);
std::expected<uint32_t, std::string> u32(std::string_view command, const nlohmann::ordered_json& args, std::string_view key);
std::expected<std::string, std::string> text(std::string_view command, const nlohmann::ordered_json& args, std::string_view key);
std::expected<AppSettings, std::string> settings(std::string_view command, const nlohmann::ordered_json& args, std::string_view key);

}
