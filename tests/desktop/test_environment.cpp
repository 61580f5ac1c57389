#include "test_environment.hpp"

#include <cstdlib>

namespace velmora::testing {

// Points HOME and each XDG folder at its own subfolder of a temporary directory, unsets both
// display variables, keeps GSettings in memory and turns the accessibility bridge off, so nothing
// a test runs touches the user's state.
DesktopTestEnvironment::DesktopTestEnvironment()
{
    // Creates the folder before exporting its path, so a library that opens it finds it; the last
    // argument of setenv overwrites whatever value the test process inherited.
    auto folder = [&](char const* variable, char const* name) {
        auto path = m_root.path() / name;
        std::filesystem::create_directories(path);
        ::setenv(variable, path.c_str(), 1);
    };
    folder("HOME", "home");
    folder("XDG_RUNTIME_DIR", "runtime");
    folder("XDG_CONFIG_HOME", "config");
    folder("XDG_DATA_HOME", "data");
    folder("XDG_CACHE_HOME", "cache");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

}
