/*
 * Makes a uniquely named folder with mkdtemp under the system temporary folder, aborting if that
 * fails, and removes it with its content on destruction. Copies are deleted, so one object owns
 * each folder.
 */
#pragma once
// A fresh folder under the system temporary folder, removed with its content.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmora::testing {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // Owner rights go back first, so a top folder whose rights a test took away can still be
        // emptied.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}
