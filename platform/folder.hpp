#pragma once
// Folders the program makes for itself among the user's folders. The
// base-directory rules ask that a program create them 0700; one it finds is
// left as it is.

#include <expected>
#include <filesystem>
#include <system_error>

namespace platform {

// Creates the folder and every missing parent, each with mode 0700 (less the
// umask; std::filesystem::create_directories would give 0777). An existing
// folder, or a link to one, counts as made; anything else at a name is an error.
[[nodiscard]] std::expected<void, std::error_code> create_private_folders(const std::filesystem::path&);

// Why a folder in a place that others can write to, such as the temporary
// folder, is not taken as the user's own.
struct FolderRefusal {
    enum class Reason {
        Missing,          // nothing there, and it could not be made: `error` says why
        SymbolicLink,     // a link stands at the name, wherever it points
        NotAFolder,       // a file, a FIFO, a socket or a device
        OtherOwner,       // a folder owned by `owner`
        WritableByOthers, // ours, but `mode` lets the group or others write to it
    };
    Reason reason;
    std::error_code error;
    unsigned owner = 0;
    unsigned mode = 0;
};

// Makes the folder, 0700, when its name is free (its parents too), and accepts
// what then stands at the name only when it is a folder itself, never a link,
// owned by the effective user and without a group or other write bit.
[[nodiscard]] std::expected<void, FolderRefusal> claim_private_folder(const std::filesystem::path&);

}
