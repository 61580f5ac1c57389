#include "fake_watcher.hpp"

#include <cstdlib>
#include <string_view>

#include "bus_support.hpp"

namespace velmora::testing {

namespace {

constexpr char const* WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
  </interface>
</node>)xml";

}

FakeWatcher::FakeWatcher()
    : m_connection(new_peer_connection())
{
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static GDBusInterfaceVTable const vtable { on_method_call, nullptr, nullptr, {} };
    m_registration = g_dbus_connection_register_object(
        m_connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (m_registration == 0 || !own_name(m_connection, "org.kde.StatusNotifierWatcher"))
        std::abort();
}

FakeWatcher::~FakeWatcher()
{
    release_name(m_connection, "org.kde.StatusNotifierWatcher");
    g_dbus_connection_unregister_object(m_connection, m_registration);
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

void FakeWatcher::on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        char const* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        static_cast<FakeWatcher*>(self)->m_registered.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

}
