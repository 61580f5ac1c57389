#pragma once
// Keeps GLib, GTK and D-Bus away from the user's folders, display and bus:
// every XDG folder in a temporary one, no display, no service activation.

#include "support/temp_dir.hpp"

namespace velmora::testing {

class DesktopTestEnvironment {
public:
    DesktopTestEnvironment();
    [[nodiscard]] std::filesystem::path const& root() const { return m_root.path(); }

private:
    TempDir m_root;
};

}
