#pragma once
// The notification and start-at-login facilities as shell plug-ins, so the page
// reaches them through "plugin:notification|…" and "plugin:autostart|…" and the
// program finds them on the application handle.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/autostart.hpp"
#include "shell/notification.hpp"
#include "shell/plugin.hpp"

namespace shell {

class NotificationPlugin : public Plugin {
public:
    std::string_view name() const override { return "notification"; }
    void initialize(AppHandle const&) override;
    bool handle(PluginCall&) override;
    // Any thread; may wait for the desktop's notification service.
    virtual std::expected<void, std::string> show(std::string title, std::string body);
};

class AutostartPlugin final : public Plugin {
public:
    // `args` follow the executable on the entry's command line.
    explicit AutostartPlugin(std::vector<std::string> args);
    std::string_view name() const override { return "autostart"; }
    void initialize(AppHandle const&) override;
    bool handle(PluginCall&) override;

    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;
    std::expected<bool, std::string> is_enabled() const;

private:
    std::vector<std::string> m_args;
    std::optional<Autostart> m_autostart; // set by initialize, from the application's identity
};

namespace plugins {

std::shared_ptr<Plugin> notification();
std::shared_ptr<Plugin> autostart(std::vector<std::string> args);

}

}
