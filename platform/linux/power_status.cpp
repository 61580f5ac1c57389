/*
 * Tells whether mains power is present, either from a replaceable source or by scanning the sysfs
 * power_supply folders. A global source guarded by a mutex is copied under the lock and called
 * outside it. Without a source, only supplies whose type counts as a line supply and whose online
 * value can be read are considered.
 */
#include "platform/power_status.hpp"

#include <mutex>

#include "platform/linux/sysfs.hpp"

namespace platform::power {

namespace {

std::mutex g_source_lock;
PowerStatusSource g_source;

bool is_line_supply(const std::string& type)
{
    // Older kernels name USB chargers by kind: USB_C, USB_PD, USB_DCP...
    return type == "Mains" || type == "USB" || type.starts_with("USB_");
}

}

SystemPowerStatus read_power_status(const std::string& sysfs_root)
{
    auto supplies = std::filesystem::path(sysfs_root) / "class" / "power_supply";
    bool any_offline = false;
    for (auto const& name : sysfs::list_folder(supplies)) {
        auto folder = supplies / name;
        auto type = sysfs::read_attribute(folder / "type");
        if (!type || !is_line_supply(*type))
            continue;
        auto online = sysfs::read_integer(folder / "online");
        if (!online)
            continue;
        if (*online != 0)
            return { .ac_line_status = 1 };
        any_offline = true;
    }
    // For example, a battery plus a Mains supply reporting online 0 gives 0. A battery alone gives
    // 255.
    return { .ac_line_status = static_cast<uint8_t>(any_offline ? 0 : 255) };
}

std::expected<SystemPowerStatus, std::error_code> get_system_power_status()
{
    PowerStatusSource source;
    {
        std::lock_guard lock(g_source_lock);
        source = g_source;
    }
    if (source)
        return source();
    return read_power_status(sysfs::default_root());
}

PowerStatusSource set_power_status_source(PowerStatusSource source)
{
    std::lock_guard lock(g_source_lock);
    // The previous source is handed back so the caller can restore it later.
    std::swap(source, g_source);
    return source;
}

}
