// The page's notification commands, as far as they go without a session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/notification.hpp"

namespace {

using nlohmann::json;

// Both permission queries succeed for empty arguments. is_permission_granted answers JSON true and
// request_permission answers the string "granted".
TEST(NotificationCommands, ThePermissionIsAlwaysGranted)
{
    auto granted = shell::handle_notification_command("is_permission_granted", json::object());
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, json(true));

    auto requested = shell::handle_notification_command("request_permission", json::object());
    ASSERT_TRUE(requested);
    EXPECT_EQ(*requested, json("granted"));
}

TEST(NotificationCommands, NotifyRefusesOptionsItCannotShow)
{
    struct Case {
        char const* name;
        json args;
        char const* error;
    };
    // Each case names the argument that must appear, quoted, in the refusal. A top-level array
    // fails on "options" just as a missing key does.
    Case const cases[] = {
        { "no options", json::object(), "\"options\"" },
        { "options not an object", { { "options", "Batería baja" } }, "\"options\"" },
        { "no title", { { "options", { { "body", "x" } } } }, "\"title\"" },
        { "title not a text", { { "options", { { "title", 5 } } } }, "\"title\"" },
        { "body not a text", { { "options", { { "title", "t" }, { "body", json::array() } } } }, "\"body\"" },
        { "arguments not an object", json::array(), "\"options\"" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = shell::handle_notification_command("notify", c.args);
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error(), ::testing::HasSubstr(c.error));
    }
}

TEST(NotificationCommands, UnknownCommandsAreRefusedByName)
{
    // These names differ from real commands only by case or a trailing space, are empty, or belong
    // elsewhere, so matching must be exact. The refusal quotes the name as given, so the empty one
    // shows as two quote marks.
    for (char const* name : { "Notify", "notify ", "", "show_window" }) {
        SCOPED_TRACE(name);
        auto answer = shell::handle_notification_command(name, json::object());
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error(), ::testing::HasSubstr(std::string("\"") + name + "\""));
    }
}

}
