#include "shell/notification.hpp"

#include <climits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <glib.h>
#include <libnotify/notify.h>

namespace shell {

namespace {

// libnotify keeps process-wide state without locks of its own, and the
// monitor shows notices from worker threads.
std::mutex g_libnotify_mutex;
std::string g_app_name;
GdkPixbuf* g_icon = nullptr; // owned; lives as long as the process unless replaced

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

std::expected<void, std::string> set_notification_icon(Icon const& icon)
{
    GdkPixbuf* picture = nullptr;
    if (icon.width != 0 || icon.height != 0 || !icon.rgba.empty()) {
        // Within these bounds neither the row's length nor the product overflows.
        bool const sized = icon.width > 0 && icon.height > 0 && icon.width <= INT_MAX / 4
            && icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
        if (!sized)
            return std::unexpected(fmt::format("a notification icon of {} x {} pixels cannot have {} bytes", icon.width,
                icon.height, icon.rgba.size()));
        GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        picture = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
        g_bytes_unref(pixels);
    }
    std::lock_guard lock(g_libnotify_mutex);
    if (g_icon)
        g_object_unref(g_icon);
    g_icon = picture;
    return {};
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

    // Asking the service what it reads also has libnotify learn the service's version of
    // the protocol, which names the picture's hint; until then libnotify names it as the
    // oldest services did, which not every service reads. A service that reads markup in
    // the body would swallow '<' and '&'.
    bool const markup = server_reads_markup();
    std::string shown_body = body;
    if (!shown_body.empty() && markup) {
        std::unique_ptr<char, decltype(&g_free)> escaped(g_markup_escape_text(body, -1), g_free);
        shown_body = escaped.get();
    }

    // No icon name: none would be found, and the picture stands for the program's icon.
    NotifyNotification* notification
        = notify_notification_new(title, shown_body.empty() ? nullptr : shown_body.c_str(), nullptr);
    // GNOME Shell, xfce4-notifyd and dunst show the picture as the notice's icon. libnotify
    // names the hint after the service's version of the protocol.
    if (g_icon)
        notify_notification_set_image_from_pixbuf(notification, g_icon);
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
