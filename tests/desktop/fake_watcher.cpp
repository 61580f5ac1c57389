/*
 * Plays the StatusNotifierWatcher on the test bus. FakeWatcher records the item services that
 * register with it and reports a host flag that the test sets, announcing each change with a
 * signal, while FakeHostName holds a bus name on a connection of its own, as a separate host
 * process would. FakeWatcher serves its object from a private context on its own thread; the host
 * flag is atomic and the item list sits under a mutex, since the test thread touches them while
 * that thread dispatches calls.
 */
#include "fake_watcher.hpp"

#include <cstdlib>
#include <string_view>

#include "bus_support.hpp"

namespace velmora::testing {

namespace {

constexpr char const* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr char const* WATCHER_PATH = "/StatusNotifierWatcher";

constexpr char const* WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

}

// The connection is made on the test thread, but the object is registered with m_context pushed,
// which is what routes its calls to the thread started below.
FakeWatcher::FakeWatcher(bool host_registered)
    : m_connection(new_peer_connection())
    , m_context(g_main_context_new())
    , m_loop(g_main_loop_new(m_context, FALSE))
    , m_host_registered(host_registered)
{
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static GDBusInterfaceVTable const vtable { on_method_call, on_get_property, nullptr, {} };
    // Calls to the object are dispatched in the context that is thread-default here.
    g_main_context_push_thread_default(m_context);
    m_registration = g_dbus_connection_register_object(
        m_connection, WATCHER_PATH, node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(m_context);
    g_dbus_node_info_unref(node);
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
    // The name is owned only after the serving thread runs, so a client that sees the name can be
    // answered at once.
    if (m_registration == 0 || !own_name(m_connection, WATCHER_NAME))
        std::abort();
}

FakeWatcher::~FakeWatcher()
{
    // The name is released while the loop still runs, so the watcher leaves the bus before it
    // stops answering; unregistering waits for the join.
    release_name(m_connection, WATCHER_NAME);
    g_main_loop_quit(m_loop);
    m_thread.join();
    g_dbus_connection_unregister_object(m_connection, m_registration);
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

std::vector<std::string> FakeWatcher::registered() const
{
    std::lock_guard lock(m_mutex);
    return m_registered;
}

void FakeWatcher::set_host_registered(bool registered)
{
    // Stored before the signal goes out, so a client that reads IsStatusNotifierHostRegistered on
    // the signal sees the new value.
    m_host_registered = registered;
    g_dbus_connection_emit_signal(m_connection, nullptr, WATCHER_PATH, WATCHER_NAME,
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
}

void FakeWatcher::on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    // Only item registrations are recorded, by the service string the caller passes rather than by
    // its sender; RegisterStatusNotifierHost and every other method get an empty reply.
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        char const* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        auto* watcher = static_cast<FakeWatcher*>(self);
        std::lock_guard lock(watcher->m_mutex);
        watcher->m_registered.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_get_property(
    GDBusConnection*, char const*, char const*, char const*, char const* property, GError** error, gpointer self)
{
    auto* watcher = static_cast<FakeWatcher*>(self);
    std::string_view const name = property;
    if (name == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(watcher->m_host_registered.load());
    if (name == "ProtocolVersion")
        return g_variant_new_int32(0);
    if (name == "RegisteredStatusNotifierItems") {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lock(watcher->m_mutex);
        for (auto const& service : watcher->m_registered)
            g_variant_builder_add(&items, "s", service.c_str());
        return g_variant_builder_end(&items);
    }
    // Any other property name fails with UNKNOWN_PROPERTY.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

FakeHostName::FakeHostName(std::string name)
    : m_name(std::move(name))
    , m_connection(new_peer_connection())
{
    // Aborts when the name is already owned, since own_name does not queue.
    if (!own_name(m_connection, m_name.c_str()))
        std::abort();
}

FakeHostName::~FakeHostName()
{
    // The connection goes, and its name with it, as when the process ends.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

}
