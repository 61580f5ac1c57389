#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include <cstddef>
#include <expected>
#include <filesystem>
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

// Why a write failed, and the name it concerns: the target, its temporary or
// its lock file.
struct WriteError {
    enum class Kind {
        System,        // `code` is what the system answered
        LockNameTaken, // something other than a regular file stands at the lock file's name; it is left there
    };
    Kind kind { Kind::System };
    std::error_code code;
    std::filesystem::path path;
};

// Replaces the file's content in one step: the bytes go to the temporary file
// ".NAME.tmp" in the same folder, are flushed to disk, and the temporary is
// renamed over the target. Writers of the same target, in any process, take
// turns on the lock file ".NAME.lock" beside it, which is created 0600 (so no
// other user can open it and hold up a write), opened for writing (so the lock
// holds where flock is emulated with byte-range locks, as on NFS), and never
// removed or replaced. Anything else at its name (a link, a FIFO, a socket, a
// directory) is left as it is, and the write fails with LockNameTaken. The
// turn is held for the whole write, so whatever stands at the temporary's name
// is a leftover or something planted: it is removed without being opened (a
// link, a FIFO, a socket, an empty directory), and a directory that holds
// anything makes the write fail with ENOTEMPTY. The temporary is always a file
// this write created, a regular file with one link, else the write fails with
// EPERM. A write that cannot have its turn within about two seconds fails with
// EWOULDBLOCK. A failure at any point leaves the previous file as it was; a
// crash leaves at most the one temporary, which the next write replaces.
//
// Where the file system cannot lock at all (flock answers ENOLCK, ENOSYS or
// EOPNOTSUPP), the write goes on without the turn, and the unlocked-write
// handler is told. Another writer may then be writing the same target, so the
// write has a temporary of its own, ".NAME.tmp.PID.N.HOST", which only it ever
// renames: the target is still always one writer's whole file. A crash leaves
// that temporary; the next write on the same host removes those whose process
// has ended, never one of a writer still running.
[[nodiscard]] std::expected<void, WriteError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Told of every write that went on without its turn because the file system
// cannot lock, with flock's answer. Process-wide, none at first; returns the
// handler it replaces.
using UnlockedWriteHandler = void (*)(const std::filesystem::path& target, std::error_code refusal);
UnlockedWriteHandler set_unlocked_write_handler(UnlockedWriteHandler);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}
