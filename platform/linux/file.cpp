#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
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

// How long a write waits for another writer of the same target before it
// gives up: long enough for any save in progress, short enough that a writer
// that stopped mid-save (or a stranger holding the lock) cannot stall the caller.
constexpr auto LOCK_WAIT = std::chrono::seconds(2);
constexpr auto LOCK_RETRY = std::chrono::milliseconds(5);

// Takes an exclusive lock without waiting: false when someone else holds it.
std::expected<bool, std::error_code> try_lock(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    return std::unexpected(last_error());
}

// Releases the folder's lock on every path out of one look at the name.
class FolderTurn {
public:
    explicit FolderTurn(int folder) : m_folder(folder) {}
    ~FolderTurn() { ::flock(m_folder, LOCK_UN); }
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

private:
    int m_folder;
};

// Removes what stands at the temporary's name unless a live writer holds it;
// true when one does. Only regular files can be writers' temporaries: anything
// else (a symbolic link, a FIFO, a socket, a device) is removed without ever
// being opened, and a directory only when it is empty. A regular file is
// removed only once its lock is ours, so one left by a crash goes, and so does
// a link to a file elsewhere, which is opened only to be locked and stays as it
// was. Runs under the folder's lock, so no writer creates a temporary between
// the look and the removal.
std::expected<bool, std::error_code> clear_temporary_name(const std::filesystem::path& temporary)
{
    struct stat named;
    if (::lstat(temporary.c_str(), &named) != 0)
        return errno == ENOENT ? std::expected<bool, std::error_code>(false) : std::unexpected(last_error());
    if (!S_ISREG(named.st_mode)) {
        // A directory that holds anything may be someone's: it stays, and so the write fails.
        int removed = S_ISDIR(named.st_mode) ? ::rmdir(temporary.c_str()) : ::unlink(temporary.c_str());
        if (removed != 0 && errno != ENOENT)
            return std::unexpected(last_error());
        return false;
    }
    FileDescriptor fd { ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC) };
    if (fd.get() < 0) {
        // Renamed onto the target or dropped by its writer since the look, or replaced: look again.
        if (errno == ENOENT || errno == ELOOP)
            return false;
        // A file this user cannot read is not one of its writers' temporaries.
        if (errno == EACCES && ::unlink(temporary.c_str()) == 0)
            return false;
        return std::unexpected(last_error());
    }
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(last_error());
    // Replaced since the look: look again.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return false;
    auto locked = try_lock(fd.get());
    if (!locked)
        return std::unexpected(locked.error());
    if (!*locked)
        return true;
    // Its writer may have renamed it away meanwhile; nothing else can stand there now.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(last_error());
    return false;
}

// Creates the temporary afresh and holds its lock, which keeps out every other
// writer of the same target, in this process or another (a second instance).
// The file is always one this write created (O_EXCL), so nothing that stood at
// the name beforehand is ever written. Every look at the name and every change
// to it, other than a holder renaming or removing its own temporary, happens
// under a lock on the folder, and a fresh temporary is locked before that lock
// is let go: so no writer ever sees another's temporary unlocked, and none
// removes one that is held. Nothing here blocks: both locks are tried, and a
// write that cannot have its turn within LOCK_WAIT gives up.
std::expected<FileDescriptor, std::error_code> open_temporary(int folder, const std::filesystem::path& temporary)
{
    auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (;;) {
        auto folder_locked = try_lock(folder);
        if (!folder_locked)
            return std::unexpected(folder_locked.error());
        bool busy = !*folder_locked;
        if (*folder_locked) {
            FolderTurn turn { folder };
            FileDescriptor fd { ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) };
            if (fd.get() >= 0) {
                auto locked = try_lock(fd.get());
                if (!locked)
                    return std::unexpected(locked.error());
                if (*locked) {
                    struct stat created;
                    if (::fstat(fd.get(), &created) != 0)
                        return std::unexpected(last_error());
                    if (S_ISREG(created.st_mode) && created.st_nlink == 1 && created.st_uid == ::geteuid())
                        return fd;
                    ::unlink(temporary.c_str());
                    return std::unexpected(std::error_code(EPERM, std::system_category()));
                }
                // A stranger opened and locked the file in the instant since its creation.
                busy = true;
            } else if (errno != EEXIST) {
                return std::unexpected(last_error());
            } else {
                auto cleared = clear_temporary_name(temporary);
                if (!cleared)
                    return std::unexpected(cleared.error());
                busy = *cleared;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::error_code(EWOULDBLOCK, std::system_category()));
        if (busy)
            std::this_thread::sleep_for(LOCK_RETRY);
    }
}

}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t spare_capacity)
{
    // Opened without waiting, so a FIFO at the name cannot hold the reader up;
    // only a regular file is read (O_NONBLOCK means nothing to one).
    FileDescriptor fd { ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };
    if (fd.get() < 0)
        return std::unexpected(last_error());
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(opened.st_mode))
        return std::unexpected(std::error_code(S_ISDIR(opened.st_mode) ? EISDIR : EINVAL, std::system_category()));
    // Read straight into a string of the file's size, one byte more to see the
    // end at once; a file that grew meanwhile is still read to its end.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(opened.st_size) + 1 + spare_capacity);
    bytes.resize(static_cast<size_t>(opened.st_size) + 1);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size())
            bytes.resize(bytes.size() * 2);
        ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error());
        }
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    bytes.resize(filled);
    bytes.reserve(filled + spare_capacity);
    return bytes;
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes)
{
    auto temporary = temporary_path(path);
    auto folder_path = temporary.parent_path();
    FileDescriptor folder { ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    if (folder.get() < 0)
        return std::unexpected(last_error());
    auto opened = open_temporary(folder.get(), temporary);
    if (!opened)
        return std::unexpected(opened.error());
    auto& fd = *opened;

    // The lock is still held, so the name is this write's to remove.
    auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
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
    // Renamed while the lock is held: no other writer touches the name meanwhile.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(last_error());
    fd.close();
    // Make the rename itself durable; failing here leaves a complete file either way.
    ::fsync(folder.get());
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
