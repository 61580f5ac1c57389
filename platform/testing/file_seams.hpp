#pragma once
// Test seams of the file reads and writes: let a test see, and change, what
// they learn from the system, to stand for file systems this machine lacks or
// for another process acting at a chosen moment. Never set outside tests.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

namespace platform::testing {

// Called with the fresh temporary's name and its fstat, just before the write
// checks that it is a regular file with one link; the hook may edit the record.
using TemporaryCheckHook = std::function<void(const std::filesystem::path& temporary, struct stat& seen)>;

// Called with the lock file's name each time the write tries to lock it; it
// answers 0 to try the lock as usual, or the errno the try answers instead.
using LockAnswerHook = std::function<int(const std::filesystem::path& lock)>;

// Called with the lock file's name when the write has found a regular file
// there and is about to open it: the moment another process could put
// something else in its place. It answers 0 to open the file as usual, or the
// errno the open answers instead.
using LockOpenHook = std::function<int(const std::filesystem::path& lock)>;

// Called with each name the write is about to make its temporary at, just
// before it tries: the moment another process could take the name.
using TemporaryNameHook = std::function<void(const std::filesystem::path& candidate)>;

// The steps a write takes on its target's folder.
enum class FolderStep {
    Open,  // the folder is about to be opened, to be listed and flushed
    Flush, // the folder, opened, is about to be flushed once the rename is done
};
// Called with the target's name before each of those steps; it answers 0 to
// take the step as usual, or the errno the step answers instead. So a test
// stands for a folder the user may write to but not read, which root always
// may, or for a disk that fails the flush.
using FolderStepHook = std::function<int(const std::filesystem::path& target, FolderStep)>;

// The steps of a read that found its file under a lease.
enum class LeaseStep {
    Lookup, // the name is about to be looked up again and checked
    Reopen, // the file found and checked is about to be opened, waiting for the lease
};
using LeaseStepHook = std::function<void(const std::filesystem::path& file, LeaseStep)>;

// Each installs its hook (an empty one for none) and answers the previous one.
TemporaryCheckHook set_temporary_check_hook(TemporaryCheckHook);
LockAnswerHook set_lock_answer_hook(LockAnswerHook);
LockOpenHook set_lock_open_hook(LockOpenHook);
TemporaryNameHook set_temporary_name_hook(TemporaryNameHook);
FolderStepHook set_folder_step_hook(FolderStepHook);
LeaseStepHook set_lease_step_hook(LeaseStepHook);

// Sets how long a write waits for its turn before it gives up, two seconds
// unless set, and answers the previous wait. Tests of many writers at once
// that must all succeed set one that only a hang exceeds, so that flushes a
// busy machine makes slow never count as a writer that stopped mid-save.
std::chrono::milliseconds set_lock_wait(std::chrono::milliseconds);

// Installs a hook for a scope, then puts the previous one back.
template<typename Hook, Hook (*set)(Hook)>
class ScopedHook {
public:
    explicit ScopedHook(Hook hook)
        : m_previous(set(std::move(hook)))
    {
    }
    ~ScopedHook() { set(std::move(m_previous)); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    Hook m_previous;
};

using ScopedTemporaryCheckHook = ScopedHook<TemporaryCheckHook, set_temporary_check_hook>;
using ScopedLockAnswerHook = ScopedHook<LockAnswerHook, set_lock_answer_hook>;
using ScopedLockOpenHook = ScopedHook<LockOpenHook, set_lock_open_hook>;
using ScopedTemporaryNameHook = ScopedHook<TemporaryNameHook, set_temporary_name_hook>;
using ScopedFolderStepHook = ScopedHook<FolderStepHook, set_folder_step_hook>;
using ScopedLeaseStepHook = ScopedHook<LeaseStepHook, set_lease_step_hook>;
using ScopedLockWait = ScopedHook<std::chrono::milliseconds, set_lock_wait>;

}
