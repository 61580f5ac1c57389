// Where no session bus can be reached (run with --no-bus).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_env.hpp"
#include "shell/notification.hpp"
#include "shell/tray.hpp"

namespace velmora::testing {
namespace {

// Every test here is skipped rather than failed unless g_without_bus is set, as the header comment
// says it must be run with --no-bus.
class WithoutSessionBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_without_bus)
            GTEST_SKIP() << "runs only with --no-bus";
    }
};

TEST_F(WithoutSessionBus, BuildingATrayIconIsAnErrorNamingTheBus)
{
    auto icon = shell::TrayIconBuilder("main").tooltip("Velmora").build();
    ASSERT_FALSE(icon);
    // The error must name the bus, so a build that fails for another reason also fails this test.
    EXPECT_THAT(icon.error().message, ::testing::HasSubstr("session bus"));
}

TEST_F(WithoutSessionBus, ShowingANotificationFails)
{
    EXPECT_FALSE(shell::Notification().title("Batería baja").show());
}

}
}
