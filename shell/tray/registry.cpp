// Icons by id, for the threads that need to find one.

#include "shell/tray.hpp"

#include "shell/app.hpp"

#include "../core/app_core.hpp"

namespace shell {

void TrayRegistry::add(TrayIcon icon)
{
    std::optional<TrayIcon> replaced; // taken down after the lock is released
    std::lock_guard lock(m_mutex);
    for (auto& kept : m_icons) {
        if (kept.id() == icon.id()) {
            replaced = std::move(kept);
            kept = std::move(icon);
            return;
        }
    }
    m_icons.push_back(std::move(icon));
}

std::optional<TrayIcon> TrayRegistry::find(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& icon : m_icons) {
        if (icon.id() == id)
            return icon;
    }
    return std::nullopt;
}

std::optional<TrayIcon> TrayRegistry::remove(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_icons.begin(); it != m_icons.end(); ++it) {
        if (it->id() == id) {
            TrayIcon icon = std::move(*it);
            m_icons.erase(it);
            return icon;
        }
    }
    return std::nullopt;
}

bool TrayRegistry::any_shown() const
{
    std::lock_guard lock(m_mutex);
    for (auto const& icon : m_icons) {
        if (icon.shown())
            return true;
    }
    return false;
}

void TrayRegistry::on_shown_change(std::function<void()> observer)
{
    std::lock_guard lock(m_shown_watch->mutex);
    m_shown_watch->observer = std::move(observer);
}

}

// The application's icons live until the process ends: the registry is never
// destroyed, so no icon is taken down while exit() tears the process apart.
namespace shell {

TrayRegistry& AppHandle::trays() const
{
    static auto* registry = new TrayRegistry;
    return *registry;
}

bool AppHandle::tray_shows_icon() const
{
    if (auto stand_in = m_core->backend().tray_host_stand_in())
        return *stand_in;
    return trays().any_shown();
}

void AppHandle::on_tray_shown_change(std::function<void(AppHandle const&, bool)> handler) const
{
    run_on_main_thread([core = m_core, handler = std::move(handler)]() mutable {
        core->follow_tray(std::move(handler), AppHandle(core).tray_shows_icon());
        // The application's icons are on its main thread, where the handler runs.
        AppHandle(core).trays().on_shown_change([weak = std::weak_ptr(core)] {
            if (auto kept = weak.lock())
                kept->tray_shown_changed(AppHandle(kept).tray_shows_icon());
        });
    });
}

}
