/*
 * Reports whether the effective user is 0, and finds the running executable by reading the
 * /proc/self/exe link.
 */
#include "platform/process_info.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace platform {

bool is_elevated() { return ::geteuid() == 0; }

std::expected<std::filesystem::path, std::string> executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(error.message());
    return path;
}

}
