/*
 * Turns the page's notification commands into results. Permission queries are answered at once as
 * granted. notify checks its arguments, shows a desktop notice through Notification, and reports
 * any failure as text.
 */
#include <fmt/format.h>

#include "shell/notification.hpp"

namespace shell {

namespace {

std::expected<nlohmann::json, std::string> notify(nlohmann::json const& args)
{
    // args must look like {"options": {"title": "...", "body": "..."}}. body may be absent or
    // null, but any other non-text value is refused before anything is shown.
    if (!args.is_object() || !args.contains("options") || !args.at("options").is_object())
        return std::unexpected(std::string("notify needs an \"options\" object"));
    auto const& options = args.at("options");
    if (!options.contains("title") || !options.at("title").is_string())
        return std::unexpected(std::string("notify needs a text \"title\""));

    Notification notification;
    notification.title(options.at("title").get<std::string>());
    if (options.contains("body") && !options.at("body").is_null()) {
        if (!options.at("body").is_string())
            return std::unexpected(std::string("the \"body\" of notify must be a text"));
        notification.body(options.at("body").get<std::string>());
    }
    // A notice that is shown resolves to null; a failure's text from Notification::show is passed
    // on unchanged.
    if (auto shown = notification.show(); !shown)
        return std::unexpected(shown.error());
    return nullptr;
}

}

std::expected<nlohmann::json, std::string> handle_notification_command(std::string_view command, nlohmann::json const& args)
{
    // The desktop has no permission prompt of its own: notices are always allowed.
    if (command == "is_permission_granted")
        return true;
    if (command == "request_permission")
        return "granted";
    if (command == "notify")
        return notify(args);
    // Any other command name is refused, with the name quoted in the message.
    return std::unexpected(fmt::format("notification has no command \"{}\" on this desktop", command));
}

}
