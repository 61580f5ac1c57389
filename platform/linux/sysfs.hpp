#pragma once
// Reads of the kernel's small attribute files under a sysfs root. A file that
// cannot be read for any reason counts as absent: drivers leave attributes
// out, and some refuse reads (EIO, ENODATA) while the device is busy. So does
// anything that is not a regular file, such as a FIFO or a device put in a
// tree: no read waits on one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysfs {

// "/sys", or VELMORA_SYSFS_ROOT when it is set and not empty.
std::string default_root();

// The attribute's text without its one trailing line feed.
std::optional<std::string> read_attribute(const std::filesystem::path& path);

// The attribute as a decimal integer (blanks around it allowed).
std::optional<int64_t> read_integer(const std::filesystem::path& path);

// The entries of a folder in byte order of their names; empty when it cannot be read.
std::vector<std::string> list_folder(const std::filesystem::path& path);

}
