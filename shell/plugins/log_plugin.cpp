// The logging plug-in: the program's configuration, GLib/GTK/WebKit records routed
// in under targets of their own (limited to Warn), and "plugin:log|log" for the page.

#include <fmt/format.h>

#include "../gtk/glib_log.hpp"
#include "common.hpp"
#include "shell/plugins.hpp"

namespace shell::plugins {

namespace {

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
        gtk::route_glib_records_to_log();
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
