#pragma once
// Test seam of the atomic write: lets a test see, and change, what the write
// learns about the temporary it has just created, to stand for file systems
// this machine lacks. Never set outside tests.

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace platform::testing {

// Called with the fresh temporary's name and its fstat, just before the write
// checks that it is a regular file with one link; the hook may edit the record.
using TemporaryCheckHook = std::function<void(const std::filesystem::path& temporary, struct stat& seen)>;

// Installs the hook (an empty one for none) and answers the previous one.
TemporaryCheckHook set_temporary_check_hook(TemporaryCheckHook);

// Installs a hook for a scope, then puts the previous one back.
class ScopedTemporaryCheckHook {
public:
    explicit ScopedTemporaryCheckHook(TemporaryCheckHook hook)
        : m_previous(set_temporary_check_hook(std::move(hook)))
    {
    }
    ~ScopedTemporaryCheckHook() { set_temporary_check_hook(std::move(m_previous)); }
    ScopedTemporaryCheckHook(const ScopedTemporaryCheckHook&) = delete;
    ScopedTemporaryCheckHook& operator=(const ScopedTemporaryCheckHook&) = delete;

private:
    TemporaryCheckHook m_previous;
};

}
