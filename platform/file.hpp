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

// Replaces the file's content in one step: the bytes go to the temporary file
// ".NAME.tmp" in the same folder, are flushed to disk, and the temporary is
// renamed over the target. Writers of the same target, in any process, take
// turns on the lock file ".NAME.lock" beside it, which is created 0600 (so no
// other user can open it and hold up a write), opened for writing (so the lock
// holds where flock is emulated with byte-range locks, as on NFS), and never
// removed; whatever else stands at its name is removed unopened. The turn is
// held for the whole write, so whatever stands at the temporary's name is a
// leftover or something planted: it is removed without being opened (a link,
// a FIFO, a socket, an empty directory), and a directory that holds anything
// makes the write fail with ENOTEMPTY. The temporary is always a file this
// write created, a regular file with one link, else the write fails with EPERM.
// A write that cannot have its turn within about two seconds fails with
// EWOULDBLOCK. A failure at any point leaves the previous file as it was; a
// crash leaves at most the one temporary, which the next write replaces.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes);

// True when the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}
