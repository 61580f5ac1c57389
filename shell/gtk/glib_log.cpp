#include "glib_log.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "shell/log.hpp"

namespace shell::gtk {

namespace {

std::atomic<bool> routed { false };
std::atomic<GLibRecordWatcher> watcher { nullptr };

// The libraries' log domains, as targets.
std::string target_for_domain(std::string_view domain)
{
    if (domain.starts_with("WebKit") || domain.starts_with("JavaScriptCore") || domain == "libsoup" || domain.starts_with("Soup"))
        return "webkit";
    if (domain.starts_with("Gtk") || domain.starts_with("Gdk") || domain.starts_with("Atk") || domain == "Pango")
        return "gtk";
    if (domain.empty())
        return "glib";
    return "glib::" + std::string(domain);
}

log::Level level_for_priority(GLogLevelFlags flags)
{
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING)
        return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, GLogField const* fields, gsize count, gpointer user_data)
{
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        auto const* value = static_cast<char const*>(fields[i].value);
        std::string_view text = !value ? std::string_view {} : fields[i].length < 0 ? std::string_view(value) : std::string_view(value, static_cast<size_t>(fields[i].length));
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = text;
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = text;
    }
    if (auto watching = watcher.load())
        watching(domain, flags, message);
    if (!routed.load())
        return g_log_writer_default(flags, fields, count, user_data);
    auto target = target_for_domain(domain);
    auto level = level_for_priority(flags);
    if (log::enabled(target, level))
        log::write(target, level, message);
    return G_LOG_WRITER_HANDLED;
}

}

void install_glib_writer()
{
    static std::once_flag installed;
    std::call_once(installed, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

void route_glib_records_to_log()
{
    routed.store(true);
    install_glib_writer();
}

void watch_glib_records(GLibRecordWatcher watching) { watcher.store(watching); }

// GDK's last words, under its domain: on Wayland when it flushes its requests,
// reads events or dispatches them, or finds the compositor's end of the socket
// hung up while it queues events; on X11 when the X server answers a request
// with an error GDK did not expect (XWayland does, for windows it has already
// taken down, as its compositor ends). Nothing else of GDK's writes these words.
// (An X server that goes away is told by Xlib's I/O error handler instead.)
bool gdk_lost_its_display(std::string_view domain, std::string_view message)
{
    static constexpr std::string_view last_words[] = {
        "Error flushing display",
        "Error reading events from display",
        "dispatching to Wayland display",
        "Lost connection to Wayland compositor",
        "received an X Window System error",
    };
    return domain == "Gdk"
        && std::ranges::any_of(last_words, [message](std::string_view words) { return message.find(words) != std::string_view::npos; });
}

}
