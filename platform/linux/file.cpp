#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <random>

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { close(); }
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

std::string temporary_name(const std::filesystem::path& target)
{
    static thread_local std::mt19937_64 generator { std::random_device {}() };
    return "." + target.filename().string() + ".tmp-" + std::to_string(generator() & 0xffffffffu);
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
    auto folder = path.parent_path();
    auto temporary = (folder.empty() ? std::filesystem::path(".") : folder) / temporary_name(path);

    FileDescriptor fd { ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) };
    if (fd.get() < 0)
        return std::unexpected(last_error());

    auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
        fd.close();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    };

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
    if (fd.close() != 0)
        return fail(last_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = last_error();
        ::unlink(temporary.c_str());
        return std::unexpected(error);
    }
    // Make the rename itself durable; failing here leaves a complete file either way.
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
