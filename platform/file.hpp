#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Reads the whole file as bytes. Anything but a regular file (a FIFO, a device,
// a directory) is an error at once, never waited on; a regular file under
// another process's lease is read once the lease is broken, a wait the kernel
// bounds by its lease-break time. The string keeps at least
// `spare_capacity` bytes of room after the content, for parsers that read ahead.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t spare_capacity = 0);

// Why a write failed, and the name it concerns: the target, its temporary,
// its lock file or its folder.
struct WriteError {
    std::error_code code;
    std::filesystem::path path;
};

// A temporary whose last change (its mtime) is older than this is a leftover
// of a write that crashed or was killed. A write takes milliseconds from its
// temporary's last byte to its rename, and the clocks of machines that share
// a home folder differ by minutes at worst. A write held up for longer (a
// machine suspended mid-save, an NFS server away) may find its temporary
// removed: its rename then fails, and the target stays a whole file.
inline constexpr std::chrono::seconds LEFTOVER_TEMPORARY_AGE = std::chrono::hours(1);

// Replaces the file's content in one step: the bytes go to a temporary file of
// this write's own in the same folder, ".NAME.tmp.PID.N.HOST", are flushed to
// disk, and that file, and only that one, is renamed over the target. N starts
// at a random number in each process and counts its writes, so no two writers
// ever make the same name, in any PID namespace or on any host sharing the
// folder; the temporary is made with O_EXCL, and a name found taken is someone
// else's, left as it is while the next is tried. So the target is always one
// writer's whole file, whatever happens to the turn below.
//
// Writers of the same target, in any process, take turns on the lock file
// ".NAME.lock" beside it, which is created 0600 (so no other user can open it
// and hold up a write), opened for writing (so the lock holds where flock is
// emulated with byte-range locks, as on NFS), and never removed or replaced.
// The turn only orders the writers. A write that cannot have it within about
// two seconds, because another writer holds it, fails with EWOULDBLOCK. Where
// the turn cannot be had at all (the file system cannot lock, the lock file is
// another user's, or something other than a file stands at its name, which is
// left there), the write goes on without it and the unlocked-write handler is
// told why.
//
// Every write first removes the leftovers of the target's temporaries, of this
// version and of older ones (".NAME.tmp", ".NAME.tmp.PID.N.HOST", whatever the
// host is named), whose last change is older than LEFTOVER_TEMPORARY_AGE,
// without opening them (a directory only when it is empty). The age alone
// decides: a writer that is still running keeps its file fresh, wherever it
// runs. No lock file is ever removed: a name that is also some target's lock
// file's (".NAME.tmp.1.2.box.lock", made on the host "box.lock", is also the
// lock file of "NAME.tmp.1.2.box") is removed only when it is a regular file
// with content and no file stands at that target's name. Where the folder
// cannot be opened (the user may write to it but not read it), nothing is
// removed. The temporary is always a file this write created, a regular file
// with one link, else the write fails with EPERM. A failure at any point
// leaves the previous file as it was; a crash leaves at most this write's own
// temporary. A rename that fails because the temporary is gone (swept as a
// leftover by a machine whose clock runs ahead) names the temporary.
//
// Once renamed, the folder is flushed, so that the rename outlasts a power cut.
// Where the folder cannot be opened, or the flush fails, the write still
// succeeds, since the target is whole either way, and the durability handler
// is told why it may not last.
[[nodiscard]] std::expected<void, WriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Why a write went on without its turn.
struct MissingTurn {
    enum class Kind {
        NoLocks,        // the file system cannot lock: flock answered ENOLCK, ENOSYS or EOPNOTSUPP
        LockUnopenable, // the lock file is there, but this user may not open it (EACCES, EPERM), as a run as root leaves it
        LockNameTaken,  // something other than a regular file stands at the lock file's name; it is left there
    };
    Kind kind;
    std::error_code code; // the system's answer; EEXIST for a taken name
    std::filesystem::path lock;
};

// Told of every write that went on without its turn, and why. Process-wide,
// none at first; returns the handler it replaces.
using UnlockedWriteHandler = void (*)(const std::filesystem::path& target, const MissingTurn&);
UnlockedWriteHandler set_unlocked_write_handler(UnlockedWriteHandler);

// Why the rename of a write that succeeded may not outlast a power cut: the
// folder that records it was never flushed to disk, so after one the target
// may be found with its previous content, or, on its first write, missing.
// The target is a whole file either way, so the write still succeeds.
struct UnflushedRename {
    enum class Kind {
        FolderUnopenable, // the folder could not be opened (one the user may write to but not read, mode 0300); its leftovers stay too
        FolderNotFlushed, // flushing the folder failed (EIO)
    };
    Kind kind;
    std::error_code code; // the system's answer
    std::filesystem::path folder;
};

// Told of every write that succeeded: with nothing when its rename was
// flushed to disk, else with why it may not last. Process-wide, none at first;
// returns the handler it replaces.
using DurabilityHandler = void (*)(const std::filesystem::path& target, const std::optional<UnflushedRename>&);
DurabilityHandler set_durability_handler(DurabilityHandler);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}
