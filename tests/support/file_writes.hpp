#pragma once
// Counts the files written whole into a folder, by watching with inotify for
// the rename of each write's temporary file onto its target.

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace velmora::testing {

class FileWrites {
public:
    explicit FileWrites(const std::filesystem::path& folder)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // Both halves of each rename: inotify merges identical events in a row,
        // so two moves onto the same name alone would count once.
        ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~FileWrites() { ::close(m_fd); }
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    // How many times `name` was written since the watch began (reads what is pending).
    int count(const std::string& name)
    {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            auto n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string_view(event->name) == name)
                    ++m_count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    int m_fd;
    int m_count { 0 };
};

}
