#include "platform/file.hpp"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/testing/file_seams.hpp"

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code error_of(int value) { return {value, std::system_category()}; }

// Closes the descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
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

testing::TemporaryCheckHook& temporary_check_hook()
{
    static testing::TemporaryCheckHook hook;
    return hook;
}

testing::LockAnswerHook& lock_answer_hook()
{
    static testing::LockAnswerHook hook;
    return hook;
}

testing::LockOpenHook& lock_open_hook()
{
    static testing::LockOpenHook hook;
    return hook;
}

testing::LeaseStepHook& lease_step_hook()
{
    static testing::LeaseStepHook hook;
    return hook;
}

testing::TemporaryNameHook& temporary_name_hook()
{
    static testing::TemporaryNameHook hook;
    return hook;
}

testing::FolderStepHook& folder_step_hook()
{
    static testing::FolderStepHook hook;
    return hook;
}

std::atomic<UnlockedWriteHandler> unlocked_write_handler { nullptr };
std::atomic<DurabilityHandler> durability_handler { nullptr };

std::unexpected<WriteError> failure(std::error_code code, const std::filesystem::path& path)
{
    return std::unexpected(WriteError { .code = code, .path = path });
}

// One name per target beside it: ".NAME.SUFFIX".
std::filesystem::path companion_path(const std::filesystem::path& target, std::string_view suffix)
{
    auto folder = target.parent_path();
    return (folder.empty() ? std::filesystem::path(".") : folder) / ("." + target.filename().string() + std::string(suffix));
}

// How long a write waits for another writer of the same target before it
// gives up: long enough for any save in progress, short enough that a writer
// that stopped mid-save cannot stall the caller. Only tests change it.
std::atomic<std::chrono::milliseconds::rep> lock_wait_ms { std::chrono::milliseconds(std::chrono::seconds(2)).count() };
constexpr auto LOCK_RETRY = std::chrono::milliseconds(5);
using Deadline = std::chrono::steady_clock::time_point;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The target's lock file, and whether the write holds its turn on it.
struct Turn {
    // Open (and, once taken, locked) unless the turn is missing.
    FileDescriptor lock { -1 };
    // Set when the write goes on without its turn, and why.
    std::optional<MissingTurn> missing;
};

std::expected<Turn, WriteError> without_turn(MissingTurn::Kind kind, int error, const std::filesystem::path& lock)
{
    return Turn { .lock = FileDescriptor { -1 }, .missing = MissingTurn { .kind = kind, .code = error_of(error), .lock = lock } };
}

// Opens the target's lock file, ".NAME.lock", creating it 0600 when its name
// is free. It is opened for writing so that an exclusive lock holds where
// flock is emulated with byte-range write locks (NFS), and only this user can
// open it, so no other user can hold it. No writer ever removes or replaces
// it, so every writer that waits on it waits on the file its holder has.
// Anything else at its name is left where it stands, and so is a lock file
// that this user may not open (another user's, as a run as root leaves it):
// removing either by name could remove a lock file that another writer made
// there a moment before, and is holding. The write then goes on without its
// turn, since its temporary, not the turn, keeps the file whole.
std::expected<Turn, WriteError> open_lock_file(const std::filesystem::path& lock, Deadline deadline)
{
    for (;;) {
        struct stat named;
        bool exists = ::lstat(lock.c_str(), &named) == 0;
        if (!exists && errno != ENOENT)
            return failure(last_error(), lock);
        if (exists && !S_ISREG(named.st_mode))
            return without_turn(MissingTurn::Kind::LockNameTaken, EEXIST, lock);
        int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL);
        int answer = 0;
        if (auto& hook = lock_open_hook(); hook && exists)
            answer = hook(lock);
        FileDescriptor fd { answer == 0 ? ::open(lock.c_str(), flags, 0600) : -1 };
        if (answer != 0)
            errno = answer;
        if (fd.get() >= 0) {
            struct stat opened;
            if (::fstat(fd.get(), &opened) != 0)
                return failure(last_error(), lock);
            if (S_ISREG(opened.st_mode))
                return Turn { .lock = std::move(fd), .missing = std::nullopt };
        } else if (exists && (errno == EACCES || errno == EPERM)) {
            return without_turn(MissingTurn::Kind::LockUnopenable, errno, lock);
        } else if (!exists && errno == ENOENT) {
            // No folder to create it in.
            return failure(last_error(), lock);
        } else if (errno != ENOENT && errno != EEXIST && errno != ELOOP && errno != ENXIO && errno != EISDIR) {
            return failure(last_error(), lock);
        }
        // Made, removed or replaced between the look and the open: look again.
        if (std::chrono::steady_clock::now() >= deadline)
            return failure(error_of(EWOULDBLOCK), lock);
    }
}

// The answers of a file system that has no locks at all: an NFS mount whose
// lock service is not running, FUSE file systems that refuse them.
bool cannot_lock(int error) { return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP; }

// Tries the lock once: 0, or the errno.
int try_lock(int fd, const std::filesystem::path& lock)
{
    if (auto& hook = lock_answer_hook()) {
        if (int answer = hook(lock); answer != 0)
            return answer;
    }
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// Takes the target's turn: the lock file, locked, and still the file at the
// lock's name (a lock on a file someone else removed or replaced while this
// write waited would keep out no one). Where the turn cannot be had at all,
// the write goes on without it; an answer that says another writer holds it
// is waited on.
std::expected<Turn, WriteError> take_turn(const std::filesystem::path& lock, Deadline deadline)
{
    for (;;) {
        auto turn = open_lock_file(lock, deadline);
        if (!turn || turn->missing)
            return turn;
        for (;;) {
            int answer = try_lock(turn->lock.get(), lock);
            if (answer == 0)
                break;
            if (cannot_lock(answer))
                return without_turn(MissingTurn::Kind::NoLocks, answer, lock);
            if (answer != EWOULDBLOCK && answer != EINTR)
                return failure(error_of(answer), lock);
            if (std::chrono::steady_clock::now() >= deadline)
                return failure(error_of(EWOULDBLOCK), lock);
            std::this_thread::sleep_for(LOCK_RETRY);
        }
        struct stat opened;
        struct stat named;
        if (::fstat(turn->lock.get(), &opened) != 0)
            return failure(last_error(), lock);
        if (::lstat(lock.c_str(), &named) == 0 && same_file(opened, named))
            return turn;
        if (std::chrono::steady_clock::now() >= deadline)
            return failure(error_of(EWOULDBLOCK), lock);
    }
}

// Makes a new file at the name (O_EXCL), never one that stood there, and
// checks that it is what it must be: a regular file with no other name.
// Answers EEXIST when the name is taken.
std::expected<FileDescriptor, WriteError> make_new_file(const std::filesystem::path& name)
{
    FileDescriptor fd { ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) };
    if (fd.get() < 0)
        return failure(last_error(), name);
    struct stat created;
    if (::fstat(fd.get(), &created) != 0)
        return failure(last_error(), name);
    if (auto& hook = temporary_check_hook())
        hook(name, created);
    if (S_ISREG(created.st_mode) && created.st_nlink == 1)
        return fd;
    ::unlink(name.c_str());
    return failure(error_of(EPERM), name);
}

// This host's name, as it goes into a temporary's name: never a separator.
std::string host_name()
{
    char buffer[256] {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return {};
    std::string name(buffer);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Where this process's count of temporaries starts: at random, so that two
// processes whose numbers and hosts' names match (in two PID namespaces, or on
// two machines named alike) never make the same name, not even once one of
// them had its temporary swept away as a leftover. Without the kernel's random
// numbers (early in a boot), the clock stands in.
unsigned long long first_temporary_number()
{
    unsigned long long number = 0;
    if (::getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number))
        return number;
    auto now = static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
    return now ^ (static_cast<unsigned long long>(::getpid()) << 40);
}

// A temporary of this write's own: ".NAME.tmp.PID.N.HOST".
std::filesystem::path own_temporary(const std::filesystem::path& target)
{
    static std::atomic<unsigned long long> writes { first_temporary_number() };
    static const std::string host = host_name();
    return companion_path(target, fmt::format(".tmp.{}.{}.{}", ::getpid(), writes++, host));
}

// Creates a temporary of this write's own, and answers its name in `chosen`.
// A name that is taken is someone else's, or something planted: it is left
// alone, and the next name is tried.
std::expected<FileDescriptor, WriteError> create_own_temporary(const std::filesystem::path& target, std::filesystem::path& chosen, Deadline deadline)
{
    for (;;) {
        chosen = own_temporary(target);
        if (auto& hook = temporary_name_hook())
            hook(chosen);
        auto made = make_new_file(chosen);
        if (made || made.error().code.value() != EEXIST)
            return made;
        if (std::chrono::steady_clock::now() >= deadline)
            return failure(error_of(EWOULDBLOCK), chosen);
    }
}

// True when the name has the whole form of one of the target's temporaries,
// as this version or an older one made them: ".NAME.tmp" (an older version's
// one shared temporary) or ".NAME.tmp.PID.N.HOST", where `stem` is ".NAME.tmp"
// and HOST is whatever the host is named, even "box.lock" or nothing. Any
// other name that starts so is another target's: ".NAME.tmp.lock" is the lock
// file of a target named "NAME.tmp".
bool is_temporary_name(std::string_view name, std::string_view stem)
{
    if (!name.starts_with(stem))
        return false;
    auto rest = name.substr(stem.size());
    if (rest.empty())
        return true;
    auto number = [&] {
        if (rest.size() < 2 || rest[0] != '.' || !std::isdigit(static_cast<unsigned char>(rest[1])))
            return false;
        rest.remove_prefix(1);
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])))
            rest.remove_prefix(1);
        return true;
    };
    return number() && number() && rest.starts_with('.');
}

// A lock file is ".NAME.lock" for its target NAME, and that form takes in
// some temporaries' names too: ".history.json.tmp.1.2.box.lock" is a
// temporary made on the host "box.lock", and also the lock file of a target
// named "history.json.tmp.1.2.box". No lock file may be removed, since its
// holder's turn would go with it: such a name is taken for a leftover only
// when it cannot be a lock file, that is when it is a regular file with
// content (a lock file is made empty and never written) and nothing stands at
// the name of the target it would be the lock file of. Anything else there (an
// empty file, a FIFO, a folder) stays, as it would at any lock file's name.
bool may_be_a_lock_file(int folder, std::string_view name, const struct stat& named)
{
    constexpr std::string_view LOCK = ".lock";
    if (!name.starts_with('.') || !name.ends_with(LOCK) || name.size() <= 1 + LOCK.size())
        return false;
    if (!S_ISREG(named.st_mode) || named.st_size == 0)
        return true;
    std::string target(name.substr(1, name.size() - 1 - LOCK.size()));
    struct stat standing;
    return ::fstatat(folder, target.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Removes the target's temporaries whose last change is older than any write
// takes, without opening them: a directory only when it is empty, since one
// that holds anything may be someone's. Their age alone decides, never who
// made them: a writer still running changed its temporary moments ago, in
// whichever PID namespace or on whichever host it runs, and one that crashed
// or was killed never changes it again.
void remove_leftover_temporaries(int folder, const std::filesystem::path& target)
{
    auto stem = "." + target.filename().string() + ".tmp";
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return;
    // Read straight from the kernel, a few entries at a time: a save lists the
    // folder every time, and the C library's listing adds three system calls
    // and an allocation to each.
    alignas(struct dirent64) char entries[4096];
    for (;;) {
        ssize_t filled = ::getdents64(folder, entries, sizeof entries);
        if (filled <= 0)
            break;
        for (ssize_t at = 0; at < filled;) {
            auto const* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            if (!is_temporary_name(entry->d_name, stem))
                continue;
            struct stat named;
            if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (now.tv_sec - named.st_mtim.tv_sec <= LEFTOVER_TEMPORARY_AGE.count())
                continue;
            if (may_be_a_lock_file(folder, entry->d_name, named))
                continue;
            (void)::unlinkat(folder, entry->d_name, S_ISDIR(named.st_mode) ? AT_REMOVEDIR : 0);
        }
    }
}

}

namespace testing {

TemporaryCheckHook set_temporary_check_hook(TemporaryCheckHook hook) { return std::exchange(temporary_check_hook(), std::move(hook)); }
LockAnswerHook set_lock_answer_hook(LockAnswerHook hook) { return std::exchange(lock_answer_hook(), std::move(hook)); }
LockOpenHook set_lock_open_hook(LockOpenHook hook) { return std::exchange(lock_open_hook(), std::move(hook)); }
TemporaryNameHook set_temporary_name_hook(TemporaryNameHook hook) { return std::exchange(temporary_name_hook(), std::move(hook)); }
FolderStepHook set_folder_step_hook(FolderStepHook hook) { return std::exchange(folder_step_hook(), std::move(hook)); }
LeaseStepHook set_lease_step_hook(LeaseStepHook hook) { return std::exchange(lease_step_hook(), std::move(hook)); }
std::chrono::milliseconds set_lock_wait(std::chrono::milliseconds wait) { return std::chrono::milliseconds(lock_wait_ms.exchange(wait.count())); }

}

UnlockedWriteHandler set_unlocked_write_handler(UnlockedWriteHandler handler) { return unlocked_write_handler.exchange(handler); }
DurabilityHandler set_durability_handler(DurabilityHandler handler) { return durability_handler.exchange(handler); }

namespace {

// Answers 0 when the write may take the step on its folder as usual, or the
// errno a test has the step answer instead.
int folder_step_answer(const std::filesystem::path& target, testing::FolderStep step)
{
    auto& hook = folder_step_hook();
    return hook ? hook(target, step) : 0;
}

// Waits for a lease on the file to be broken and opens it, without ever
// waiting on anything but a regular file: the name is looked up once, checked,
// and that same file is opened again through /proc, which blocks until the
// lease holder lets go or the kernel's lease-break time runs out.
std::expected<FileDescriptor, std::error_code> open_after_lease_break(const std::filesystem::path& path, std::error_code leased)
{
    auto& hook = lease_step_hook();
    if (hook)
        hook(path, testing::LeaseStep::Lookup);
    FileDescriptor named { ::open(path.c_str(), O_PATH | O_CLOEXEC) };
    if (named.get() < 0)
        return std::unexpected(last_error());
    struct stat found;
    if (::fstat(named.get(), &found) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(found.st_mode))
        return std::unexpected(error_of(S_ISDIR(found.st_mode) ? EISDIR : EINVAL));
    auto same_file_path = "/proc/self/fd/" + std::to_string(named.get());
    if (hook)
        hook(path, testing::LeaseStep::Reopen);
    for (;;) {
        FileDescriptor fd { ::open(same_file_path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC) };
        if (fd.get() >= 0)
            return fd;
        if (errno == EINTR)
            continue;
        // Without /proc there is no way to wait on this very file.
        return std::unexpected(errno == ENOENT ? leased : last_error());
    }
}

}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t spare_capacity)
{
    // Opened without waiting, so a FIFO at the name cannot hold the reader up;
    // only a regular file is read. For a regular file O_NONBLOCK only matters
    // under another process's lease, which is waited out.
    FileDescriptor fd { ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };
    if (fd.get() < 0 && errno == EWOULDBLOCK) {
        auto reopened = open_after_lease_break(path, last_error());
        if (!reopened)
            return std::unexpected(reopened.error());
        fd = std::move(*reopened);
    }
    if (fd.get() < 0)
        return std::unexpected(last_error());
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(last_error());
    if (!S_ISREG(opened.st_mode))
        return std::unexpected(error_of(S_ISDIR(opened.st_mode) ? EISDIR : EINVAL));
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

std::expected<void, WriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_ms.load());
    // Held for the whole write, so that writers of the target follow one
    // another; the file's integrity rests on the temporary being this write's
    // own, never on the turn.
    auto turn = take_turn(companion_path(path, ".lock"), deadline);
    if (!turn)
        return std::unexpected(turn.error());
    if (turn->missing) {
        if (auto handler = unlocked_write_handler.load())
            handler(path, *turn->missing);
    }
    // The folder is opened only to be listed and flushed, never locked. One
    // that cannot be opened (the user may write to it but not read it) can be
    // neither: the write goes on, and its rename may not outlast a power cut.
    auto folder_name = path.parent_path();
    if (folder_name.empty())
        folder_name = ".";
    std::optional<UnflushedRename> unflushed;
    int refused = folder_step_answer(path, testing::FolderStep::Open);
    FileDescriptor folder { refused == 0 ? ::open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1 };
    if (folder.get() >= 0)
        remove_leftover_temporaries(folder.get(), path);
    else
        unflushed = UnflushedRename {
            .kind = UnflushedRename::Kind::FolderUnopenable, .code = refused != 0 ? error_of(refused) : last_error(), .folder = folder_name
        };

    std::filesystem::path temporary;
    auto opened = create_own_temporary(path, temporary, deadline);
    if (!opened)
        return std::unexpected(opened.error());
    auto& fd = *opened;

    auto fail = [&](std::error_code error, const std::filesystem::path& concerned) -> std::expected<void, WriteError> {
        ::unlink(temporary.c_str());
        return failure(error, concerned);
    };

    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_error(), temporary);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return fail(last_error(), temporary);
    // A write held up for longer than a leftover's age may find its temporary
    // swept away (by a machine whose clock runs ahead of the file server's):
    // the rename then fails, naming the temporary, which is what is missing,
    // and the target stays the whole file it was, since no one else ever
    // makes a file at this name.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        return fail(error_of(error), error == ENOENT ? temporary : path);
    }
    fd.close();
    // Make the rename itself durable. Failing here leaves a whole file either
    // way, old or new after a power cut, so the write still succeeds and the
    // durability handler is told.
    if (folder.get() >= 0) {
        int answer = folder_step_answer(path, testing::FolderStep::Flush);
        if (answer != 0 || ::fsync(folder.get()) != 0)
            unflushed = UnflushedRename {
                .kind = UnflushedRename::Kind::FolderNotFlushed, .code = answer != 0 ? error_of(answer) : last_error(), .folder = folder_name
            };
    }
    if (auto handler = durability_handler.load())
        handler(path, unflushed);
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
