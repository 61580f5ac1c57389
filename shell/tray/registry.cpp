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

}
