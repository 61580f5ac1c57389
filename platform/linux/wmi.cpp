// The WMI client's entry points: the installed provider and connect().

#include "platform/wmi.hpp"

#include <mutex>

#include "platform/linux/sysfs.hpp"

namespace platform::wmi {

namespace {

std::mutex g_provider_lock;
std::shared_ptr<Provider> g_provider;

}

bool Object::operator==(const Object& other) const
{
    if (properties == other.properties)
        return true;
    if (!properties || !other.properties)
        return false;
    return *properties == *other.properties;
}

std::expected<std::unique_ptr<Connection>, WmiError> connect(std::string_view name_space)
{
    std::shared_ptr<Provider> provider;
    {
        std::lock_guard lock(g_provider_lock);
        provider = g_provider;
    }
    // The root is looked up on every connection so that a changed
    // VELMORA_SYSFS_ROOT takes effect without a restart.
    if (!provider)
        provider = make_linux_provider(sysfs::default_root());
    return provider->connect(name_space);
}

std::shared_ptr<Provider> set_provider(std::shared_ptr<Provider> provider)
{
    std::lock_guard lock(g_provider_lock);
    std::swap(provider, g_provider);
    return provider;
}

}
