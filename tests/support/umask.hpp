#pragma once
// Runs a test under the umask most desktops have (022), which leaves 0755 to a
// folder made the plain way, and gives the old one back when it ends.

#include <sys/stat.h>

namespace velmora::testing {

class DesktopUmask {
public:
    DesktopUmask() : m_old(::umask(022)) {}
    ~DesktopUmask() { ::umask(m_old); }
    DesktopUmask(const DesktopUmask&) = delete;
    DesktopUmask& operator=(const DesktopUmask&) = delete;

private:
    mode_t m_old;
};

}
