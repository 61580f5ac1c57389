#pragma once
// Facts about the running process.

#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// True when the process runs with administrative rights (on Linux: as root).
[[nodiscard]] bool is_elevated();

// The full path of the running executable, or the system's message.
[[nodiscard]] std::expected<std::filesystem::path, std::string> executable_path();

}
