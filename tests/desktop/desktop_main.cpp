// The D-Bus tests run against a private session bus that this process starts
// and ends; with --no-bus they run where no session bus can be reached.

#include <cstdlib>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "bus_support.hpp"
#include "desktop_env.hpp"
#include "test_environment.hpp"

namespace velmora::testing {
bool g_without_bus = false;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        velmora::testing::g_without_bus = velmora::testing::g_without_bus || std::string_view(argv[i]) == "--no-bus";
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    velmora::testing::DesktopTestEnvironment environment;

    std::optional<velmora::testing::PrivateBus> bus;
    if (velmora::testing::g_without_bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (environment.root() / "no-bus-here").string()).c_str(), 1);
    } else {
        bus.emplace();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }

    int const status = RUN_ALL_TESTS();
    if (bus) {
        // The shared connection would end the process when its bus goes away.
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
    }
    return status;
}
