/*
 * Adapts the notification and start-at-login features to the Plugin interface: each handle answers
 * through the responder from the feature's expected result, and each plug-in also offers direct
 * methods for the program's own use. The autostart plug-in builds its Autostart only in
 * initialize, from the application's identity and the arguments given at construction, and until
 * then every command and method fails with the same "not ready" text.
 */
#include "shell/desktop_plugins.hpp"

#include "shell/log.hpp"

namespace shell {

namespace {

// A value resolves the page's call and error text rejects it.
void answer(PluginCall& call, std::expected<nlohmann::json, std::string> result)
{
    if (result)
        call.responder.resolve(std::move(*result));
    else
        call.responder.reject(result.error());
}

}

void NotificationPlugin::initialize(AppHandle const& app)
{
    set_notification_app_name(app.config().identity.product_name);
    // A refused icon is only logged, and notices then go out without a picture.
    if (auto set = set_notification_icon(app.config().notification_icon); !set)
        log::warn("shell", "notices carry no icon: {}", set.error());
}

bool NotificationPlugin::handle(PluginCall& call)
{
    // Returns true for every command, so an unknown name is rejected by
    // handle_notification_command rather than reported as not handled.
    answer(call, handle_notification_command(call.command, call.args));
    return true;
}

std::expected<void, std::string> NotificationPlugin::show(std::string title, std::string body)
{
    return Notification().title(std::move(title)).body(std::move(body)).show();
}

AutostartPlugin::AutostartPlugin(std::vector<std::string> args)
    : m_args(std::move(args))
{
}

void AutostartPlugin::initialize(AppHandle const& app)
{
    auto const& identity = app.config().identity;
    // Leaving executable and config_home empty makes Autostart use the running binary and the
    // environment's configuration home.
    m_autostart.emplace(AutostartConfig { .identifier = identity.identifier, .name = identity.product_name, .args = m_args, .executable = {}, .config_home = {} });
}

bool AutostartPlugin::handle(PluginCall& call)
{
    if (!m_autostart) {
        call.responder.reject("start at login is not ready");
        return true;
    }
    answer(call, handle_autostart_command(*m_autostart, call.command, call.args));
    return true;
}

std::expected<void, std::string> AutostartPlugin::enable() const
{
    if (!m_autostart)
        return std::unexpected("start at login is not ready");
    return m_autostart->enable();
}

std::expected<void, std::string> AutostartPlugin::disable() const
{
    if (!m_autostart)
        return std::unexpected("start at login is not ready");
    return m_autostart->disable();
}

std::expected<bool, std::string> AutostartPlugin::is_enabled() const
{
    if (!m_autostart)
        return std::unexpected("start at login is not ready");
    return m_autostart->is_enabled();
}

namespace plugins {

std::shared_ptr<Plugin> notification() { return std::make_shared<NotificationPlugin>(); }
std::shared_ptr<Plugin> autostart(std::vector<std::string> args) { return std::make_shared<AutostartPlugin>(std::move(args)); }

}

}
