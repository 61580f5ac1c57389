#include "platform/linux/sysfs.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sysfs {

std::string default_root()
{
    char const* root = std::getenv("VELMORA_SYSFS_ROOT");
    return root && *root ? std::string(root) : std::string("/sys");
}

std::optional<std::string> read_attribute(const std::filesystem::path& path)
{
    // Non-blocking, so that a FIFO in a test tree opens at once instead of
    // waiting for a writer; then only a regular file is read, as every real
    // attribute is. A device would give bytes without end, a FIFO none.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Attributes are at most a page long; reading a bit more also catches a
    // regular file standing in for one in a test tree.
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > 65536)
            break;
    }
    ::close(fd);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::optional<int64_t> read_integer(const std::filesystem::path& path)
{
    auto text = read_attribute(path);
    if (!text)
        return std::nullopt;
    auto first = text->find_first_not_of(" \t\r\n");
    auto last = text->find_last_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    char const* begin = text->data() + first;
    char const* end = text->data() + last + 1;
    if (*begin == '+')
        ++begin;
    int64_t value = 0;
    auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::vector<std::string> list_folder(const std::filesystem::path& path)
{
    std::vector<std::string> names;
    // opendir opens with O_DIRECTORY and O_NONBLOCK: a FIFO in place of the
    // folder fails at once instead of waiting for a writer.
    DIR* folder = ::opendir(path.c_str());
    if (!folder)
        return names;
    while (dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

}
