#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    int close()
    {
        if (m_fd < 0)
            return 0;
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

// One temporary name per target: a write cut short leaves at most this one
// file, and the next write takes it over.
std::filesystem::path temporary_path(const std::filesystem::path& target)
{
    auto folder = target.parent_path();
    return (folder.empty() ? std::filesystem::path(".") : folder) / ("." + target.filename().string() + ".tmp");
}

// Opens the temporary and holds its lock, which keeps out every other writer of
// the same target, in this process or another (a second instance). The lock
// dies with its holder, so a temporary left by a crash is free to take over.
// A writer that waited may find that the name no longer leads to its file (the
// holder renamed it onto the target, or removed it after a failure): it then
// opens the name afresh. Nothing is truncated before the lock is held.
std::expected<FileDescriptor, std::error_code> open_temporary(const std::filesystem::path& temporary)
{
    for (;;) {
        FileDescriptor fd { ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644) };
        if (fd.get() < 0)
            return std::unexpected(last_error());
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return std::unexpected(last_error());
        }
        struct stat held;
        struct stat named;
        if (::fstat(fd.get(), &held) != 0)
            return std::unexpected(last_error());
        if (::lstat(temporary.c_str(), &named) == 0) {
            if (named.st_dev == held.st_dev && named.st_ino == held.st_ino)
                return fd;
        } else if (errno != ENOENT) {
            return std::unexpected(last_error());
        }
    }
}

}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path)
{
    FileDescriptor fd { ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (fd.get() < 0)
        return std::unexpected(last_error());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes)
{
    auto temporary = temporary_path(path);
    auto opened = open_temporary(temporary);
    if (!opened)
        return std::unexpected(opened.error());
    auto& fd = *opened;

    // The lock is still held, so the name is this write's to remove.
    auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };

    // A temporary left by a crash still holds that write's bytes.
    if (::ftruncate(fd.get(), 0) != 0)
        return fail(last_error());
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_error());
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return fail(last_error());
    // Renamed while the lock is held: no other writer touches the name meanwhile.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(last_error());
    fd.close();
    // Make the rename itself durable; failing here leaves a complete file either way.
    auto folder = path.parent_path();
    FileDescriptor dir { ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (dir.get() >= 0)
        ::fsync(dir.get());
    return {};
}

bool is_valid_utf8(std::string_view bytes)
{
    auto const* s = reinterpret_cast<unsigned char const*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t min;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > n)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

}
