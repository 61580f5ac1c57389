// Notifications as the desktop's notification service receives them.

#include <cstdint>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_env.hpp"
#include "fake_notification_server.hpp"
#include "shell/notification.hpp"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Matches a received notice by summary and body alone, so app name, icon and image are checked
// separately where a test needs them.
auto is_notice(std::string summary, std::string body)
{
    return AllOf(Field(&ReceivedNotification::summary, summary), Field(&ReceivedNotification::body, body));
}

// A 2 x 2 picture whose pixels and channels all differ, so that a swapped channel or
// row, or a lost alpha, shows.
std::vector<std::uint8_t> const PICTURE { 255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 64, 10, 20, 30, 0 };
// What the server should record for PICTURE: the same 2 x 2 size, alpha present and the sixteen
// bytes passed on unchanged and in order, so any conversion on the way would fail the comparison.
ReceivedImage const PICTURE_RECEIVED { 2, 2, true, 8, 4, PICTURE };

class NotificationsOnBus : public ::testing::Test {
protected:
    // The app name and icon persist across tests in the process, so each test resets them; the
    // empty image is accepted and, as the refusal test shows, leaves notices without an image.
    void SetUp() override
    {
        if (g_without_bus)
            GTEST_SKIP() << "needs the test bus";
        shell::set_notification_app_name("Velmora");
        ASSERT_TRUE(shell::set_notification_icon({}));
    }
};

TEST_F(NotificationsOnBus, TitleAndBodyReachTheServer)
{
    // The server must exist before show(); received() is read right after show() without waiting,
    // so the test relies on show() returning only once the server took the call.
    FakeNotificationServer server;
    auto shown = shell::Notification().title("Batería baja").body("Queda el 20 %. Conecta el cargador.").show();
    ASSERT_TRUE(shown) << shown.error();
    auto const received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].app_name, "Velmora");
    EXPECT_THAT(received, ElementsAre(is_notice("Batería baja", "Queda el 20 %. Conecta el cargador.")));
}

TEST_F(NotificationsOnBus, ShowsFromAWorkerThread)
{
    FakeNotificationServer server;
    std::expected<void, std::string> shown;
    // show() runs and finishes on a worker that is joined before any check, so the notice must go
    // out without this thread running a main loop.
    std::thread worker([&] { shown = shell::Notification().title("Temperatura alta").body("La batería está a 45 °C.").show(); });
    worker.join();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_THAT(server.received(), ElementsAre(is_notice("Temperatura alta", "La batería está a 45 °C.")));
}

// With only "body" listed the text passes as written; once "body-markup" is listed the server
// would parse markup, so <, & and > go as entities, e.g. "5 < 6" arrives as "5 &lt; 6".
TEST_F(NotificationsOnBus, MarkupInTheBodyIsEscapedOnlyForServersThatReadIt)
{
    struct Case {
        std::vector<std::string> capabilities;
        char const* body_received;
    };
    Case const cases[] = {
        { { "body" }, "5 < 6 & <b>7</b>" },
        { { "body", "body-markup" }, "5 &lt; 6 &amp; &lt;b&gt;7&lt;/b&gt;" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body_received);
        // A fresh server per case, so received() holds only that case's notice.
        FakeNotificationServer server(c.capabilities);
        ASSERT_TRUE(shell::Notification().title("t").body("5 < 6 & <b>7</b>").show());
        EXPECT_THAT(server.received(), ElementsAre(is_notice("t", c.body_received)));
    }
}

TEST_F(NotificationsOnBus, TheNotifyCommandOfThePageShowsItsOptions)
{
    FakeNotificationServer server;
    // The page's command takes its texts under options.title and options.body and answers with a
    // null value when the notice went out.
    auto answer = shell::handle_notification_command(
        "notify", { { "options", { { "title", "Carga completa" }, { "body", "Puedes desenchufar el cargador para preservar la batería." } } } });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_THAT(server.received(),
        ElementsAre(is_notice("Carga completa", "Puedes desenchufar el cargador para preservar la batería.")));
}

// The program installs no icon that a service could find by name or path, so the
// picture travels with each notice, the page's ones included, and no icon name does.
TEST_F(NotificationsOnBus, EachNoticeCarriesTheIconAsItsPicture)
{
    // The icon is set before the server exists; it is held by the program and sent with each later
    // notice.
    ASSERT_TRUE(shell::set_notification_icon({ 2, 2, PICTURE }));
    FakeNotificationServer server;
    // The first without a body, which needs nothing else of the service.
    ASSERT_TRUE(shell::handle_notification_command("notify", { { "options", { { "title", "Carga completa" } } } }));
    ASSERT_TRUE(shell::Notification().title("Batería baja").body("Queda el 20 %.").show());
    auto const received = server.received();
    ASSERT_EQ(received.size(), 2u);
    for (auto const& notice : received) {
        SCOPED_TRACE(notice.summary);
        // No icon name goes out, only the image.
        EXPECT_EQ(notice.app_icon, "");
        EXPECT_EQ(notice.image, PICTURE_RECEIVED);
    }
}

TEST_F(NotificationsOnBus, AnIconWhosePixelsDoNotMatchItsSizeIsRefusedAndTheOneBeforeStays)
{
    ASSERT_TRUE(shell::set_notification_icon({ 2, 2, PICTURE }));
    struct Case {
        int width, height;
    };
    // Sixteen bytes each: a product of the sides that matches by accident is refused too.
    Case const cases[] = { { 3, 2 }, { 1, 2 }, { 0, 4 }, { -2, -2 } };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        EXPECT_FALSE(shell::set_notification_icon({ c.width, c.height, PICTURE }));
    }
    FakeNotificationServer server;
    // Sent after the four refusals, this notice shows the 2 x 2 icon set first still stands.
    ASSERT_TRUE(shell::Notification().title("t").show());
    ASSERT_TRUE(shell::set_notification_icon({}));
    ASSERT_TRUE(shell::Notification().title("sin icono").show());
    auto const received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].image, PICTURE_RECEIVED);
    EXPECT_EQ(received[1].image, std::nullopt) << "an empty icon carries none";
}

TEST_F(NotificationsOnBus, ReachesAServerThatWasRestarted)
{
    {
        // The first server leaves the bus at the end of this block and the second takes over its
        // name, so show() must reach whoever owns the name now.
        FakeNotificationServer first;
        ASSERT_TRUE(shell::Notification().title("uno").show());
        EXPECT_THAT(first.received(), ElementsAre(is_notice("uno", "")));
    }
    FakeNotificationServer second;
    auto shown = shell::Notification().title("dos").body("b").show();
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_THAT(second.received(), ElementsAre(is_notice("dos", "b")));
}

TEST_F(NotificationsOnBus, WithoutAServerShowingFails)
{
    // With no server on the bus both paths report failure instead of returning success for a
    // notice nobody got.
    auto shown = shell::Notification().title("Batería baja").body("x").show();
    EXPECT_FALSE(shown);
    auto answer = shell::handle_notification_command("notify", { { "options", { { "title", "x" } } } });
    EXPECT_FALSE(answer);
}

}
}
