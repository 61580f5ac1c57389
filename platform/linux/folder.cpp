/*
 * Creates folders readable, writable and searchable only by their owner, and vets a folder before
 * the program uses it privately. create_private_folders tries mkdir first. Only when the parent is
 * missing does it recurse upward and then try again, and a name already taken counts as success
 * only if it is a directory. claim_private_folder builds the parents that way and makes the last
 * folder itself. It then uses lstat to refuse a symbolic link, a non-folder, a folder owned by
 * another user, or one writable by group or others.
 */
#include "platform/folder.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr mode_t PRIVATE_MODE = S_IRWXU;

std::error_code last_error() { return { errno, std::system_category() }; }

// The path without a trailing separator, so that "a/b/" has "a" as its parent.
std::filesystem::path without_trailing_separator(std::filesystem::path path)
{
    // For "a/b/" the filename is empty, so the path becomes "a/b". "/" has no relative path and is
    // returned unchanged.
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

std::expected<void, std::error_code> existing_folder(const std::filesystem::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(last_error());
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    return {};
}

}

std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& requested)
{
    auto path = without_trailing_separator(requested);
    // An empty request, such as "" or one reduced to nothing, is reported as a missing file or
    // directory.
    if (path.empty())
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (::mkdir(path.c_str(), PRIVATE_MODE) == 0)
        return {};
    switch (errno) {
    case EEXIST:
        return existing_folder(path);
    case ENOENT: {
        auto parent = path.parent_path();
        // The parent is empty for a single relative name and equals the path at the root, so there
        // is nothing higher to create and the mkdir failure is returned.
        if (parent.empty() || parent == path)
            return std::unexpected(last_error());
        if (auto made = create_private_folders(parent); !made)
            return made;
        if (::mkdir(path.c_str(), PRIVATE_MODE) == 0)
            return {};
        // Another process may have made it in the meantime.
        if (errno == EEXIST)
            return existing_folder(path);
        return std::unexpected(last_error());
    }
    default:
        return std::unexpected(last_error());
    }
}

std::expected<void, FolderRefusal> claim_private_folder(const std::filesystem::path& requested)
{
    using Reason = FolderRefusal::Reason;
    auto path = without_trailing_separator(requested);
    std::error_code made;
    if (path.has_parent_path()) {
        if (auto parents = create_private_folders(path.parent_path()); !parents)
            made = parents.error();
    }
    // mkdir never follows a link at the last name: whatever stands there makes
    // it fail with EEXIST and is looked at below.
    if (!made && ::mkdir(path.c_str(), PRIVATE_MODE) != 0 && errno != EEXIST)
        made = last_error();

    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // When building the parents failed, that error explains the missing folder better than the
        // lstat error does.
        auto error = made ? made : last_error();
        return std::unexpected(FolderRefusal { .reason = Reason::Missing, .error = error });
    }
    // The mode keeps only the permission and special bits. The reason is a placeholder, replaced
    // below or discarded on success.
    FolderRefusal refusal { .reason = Reason::Missing, .error = {}, .owner = status.st_uid, .mode = status.st_mode & 07777u };
    if (S_ISLNK(status.st_mode))
        refusal.reason = Reason::SymbolicLink;
    else if (!S_ISDIR(status.st_mode))
        refusal.reason = Reason::NotAFolder;
    else if (status.st_uid != ::geteuid())
        refusal.reason = Reason::OtherOwner;
    else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal.reason = Reason::WritableByOthers;
    else
        return {};
    return std::unexpected(refusal);
}

}
