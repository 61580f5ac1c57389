// The logging plug-in: the program's configuration, GLib/GTK/WebKit records routed
// in under targets of their own (limited to Warn), and "plugin:log|log" for the page.

#include <cstring>

#include <fmt/format.h>
#include <glib.h>

#include "common.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

// The libraries' log domains, as targets.
std::string target_for_domain(char const* domain)
{
    std::string d = domain ? domain : "";
    if (d.starts_with("WebKit") || d.starts_with("JavaScriptCore") || d == "libsoup" || d.starts_with("Soup"))
        return "webkit";
    if (d.starts_with("Gtk") || d.starts_with("Gdk") || d.starts_with("Atk") || d == "Pango")
        return "gtk";
    if (d.empty())
        return "glib";
    return "glib::" + d;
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

GLogWriterOutput write_glib_record(GLogLevelFlags flags, GLogField const* fields, gsize count, gpointer)
{
    char const* domain = nullptr;
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<char const*>(fields[i].value);
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = fields[i].length < 0 ? std::string(static_cast<char const*>(fields[i].value))
                                           : std::string(static_cast<char const*>(fields[i].value), fields[i].length);
    }
    auto target = target_for_domain(domain);
    auto level = level_for_priority(flags);
    if (log::enabled(target, level))
        log::write(target, level, message);
    return G_LOG_WRITER_HANDLED;
}

void add_floor(log::Config& config, std::string target)
{
    for (auto const& rule : config.targets)
        if (rule.target == target)
            return;
    config.targets.push_back({ std::move(target), log::Level::Warn });
}

class LogPlugin final : public Plugin {
public:
    explicit LogPlugin(log::Config config)
    {
        // The libraries' own chatter passes only from Warn up.
        add_floor(config, "gtk");
        add_floor(config, "webkit");
        add_floor(config, "glib");
        log::configure(std::move(config));
        static bool installed = false;
        if (!installed) {
            installed = true;
            g_log_set_writer_func(write_glib_record, nullptr, nullptr);
        }
    }
    std::string_view name() const override { return "log"; }
    bool handle(PluginCall& call) override
    {
        if (call.command != "log")
            return false;
        auto message = detail::string_arg(call, "message");
        if (!message)
            return true;
        // 1 trace … 5 error, as the page's logging client numbers them.
        static constexpr log::Level levels[] = { log::Level::Trace, log::Level::Trace, log::Level::Debug, log::Level::Info,
            log::Level::Warn, log::Level::Error };
        int n = call.args.value("level", 3);
        auto level = levels[n < 1 || n > 5 ? 3 : n];
        std::string target = fmt::format("webview:{}", call.window_label);
        if (log::enabled(target, level))
            log::write(target, level, *message);
        call.responder.resolve(nullptr);
        return true;
    }
};

}

std::shared_ptr<Plugin> log(log::Config config) { return std::make_shared<LogPlugin>(std::move(config)); }

}
