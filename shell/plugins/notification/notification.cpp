#include "shell/notification.hpp"

#include <memory>
#include <mutex>

#include <glib.h>
#include <libnotify/notify.h>

namespace shell {

namespace {

// libnotify keeps process-wide state without locks of its own, and the
// monitor shows notices from worker threads.
std::mutex g_libnotify_mutex;
std::string g_app_name;

std::string take_message(GError* error)
{
    std::string message = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return message;
}

bool server_reads_markup()
{
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* cap = caps; cap; cap = cap->next)
        found = found || g_strcmp0(static_cast<char const*>(cap->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    return found;
}

}

void set_notification_app_name(std::string name)
{
    std::lock_guard lock(g_libnotify_mutex);
    g_app_name = std::move(name);
    if (notify_is_initted())
        notify_set_app_name(g_app_name.c_str());
}

Notification& Notification::title(std::string title)
{
    m_title = std::move(title);
    return *this;
}

Notification& Notification::body(std::string body)
{
    m_body = std::move(body);
    return *this;
}

namespace {

struct ShowFailure {
    std::string message;
    bool service_gone = false; // the service libnotify knew has left the bus
};

std::expected<void, ShowFailure> show_once(char const* title, char const* body)
{
    if (!notify_is_initted()) {
        char const* name = !g_app_name.empty() ? g_app_name.c_str() : g_get_prgname() ? g_get_prgname() : "velmora";
        if (!notify_init(name))
            return std::unexpected(ShowFailure { "the notification library could not start" });
    }

    // A service that reads markup in the body would swallow '<' and '&'.
    std::string shown_body = body;
    if (!shown_body.empty() && server_reads_markup()) {
        std::unique_ptr<char, decltype(&g_free)> escaped(g_markup_escape_text(body, -1), g_free);
        shown_body = escaped.get();
    }

    NotifyNotification* notification
        = notify_notification_new(title, shown_body.empty() ? nullptr : shown_body.c_str(), nullptr);
    GError* error = nullptr;
    gboolean const shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (shown)
        return {};
    bool const gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    return std::unexpected(ShowFailure { "notification not shown: " + take_message(error), gone });
}

}

std::expected<void, std::string> Notification::show() const
{
    std::lock_guard lock(g_libnotify_mutex);
    auto shown = show_once(m_title.c_str(), m_body.c_str());
    if (!shown && shown.error().service_gone) {
        // libnotify keeps the service it first found; once that service has
        // been restarted it must start over to find the new one.
        notify_uninit();
        shown = show_once(m_title.c_str(), m_body.c_str());
    }
    if (!shown)
        return std::unexpected(shown.error().message);
    return {};
}

}
