#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), and the commands the
// page reaches them by ("plugin:notification|<name>").

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace shell {

// The application name the notification service shows beside each notice.
// Set once before the first show(); the program's name is used otherwise.
void set_notification_app_name(std::string name);

// The program's icon, which each notice carries as its picture (the "image-data"
// hint). The pixels travel with the notice: the program puts no icon where a
// service could find it by name or by path. Set before the first show(); notices
// carry none until then, nor after an empty icon. An icon whose pixels do not
// match its size is refused, and the one before stays.
[[nodiscard]] std::expected<void, std::string> set_notification_icon(Icon const& icon);

class Notification {
public:
    Notification& title(std::string);
    Notification& body(std::string);

    [[nodiscard]] const std::string& title() const { return m_title; }
    [[nodiscard]] const std::string& body() const { return m_body; }

    // Any thread. Blocks until the service has taken the notice; fails when no
    // service answers on the session bus.
    [[nodiscard]] std::expected<void, std::string> show() const;

private:
    std::string m_title;
    std::string m_body;
};

// Serves one "plugin:notification|<command>" call: `command` is the part
// after the bar, `args` the call's argument object. The permission is always
// granted here: is_permission_granted answers true and request_permission
// "granted"; notify shows {"options": {"title", "body"}}.
[[nodiscard]] std::expected<nlohmann::json, std::string> handle_notification_command(
    std::string_view command, const nlohmann::json& args);

}
