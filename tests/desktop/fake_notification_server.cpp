/*
 * Serves the notification interface of SERVER_XML from a private main context run on a thread of
 * its own. The constructor starts that thread and blocks until serve has registered the object and
 * owned the name; on_method_call then runs on the server thread, recording each method name and
 * each Notify under the mutex, and received and calls copy those lists out for the test thread.
 * The destructor stops the loop from inside its context and joins, after which serve releases the
 * name and closes its connection.
 */
#include "fake_notification_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "bus_support.hpp"

namespace velmora::testing {

namespace {

// The hint must have exactly the (iiibiiay) type; an absent hint or any other type gives no image.
std::optional<ReceivedImage> image_of(GVariant* hints)
{
    GVariant* data = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
    if (!data)
        return std::nullopt;
    ReceivedImage image;
    gint32 rowstride = 0;
    gboolean has_alpha = FALSE;
    GVariant* bytes = nullptr;
    g_variant_get(data, "(iiibii@ay)", &image.width, &image.height, &rowstride, &has_alpha, &image.bits_per_sample,
        &image.channels, &bytes);
    image.has_alpha = has_alpha;
    gsize size = 0;
    auto const* pixels = static_cast<std::uint8_t const*>(g_variant_get_fixed_array(bytes, &size, 1));
    // Each row without its padding; the last one may come without it already.
    auto const row = static_cast<gsize>(std::max(0, image.width * image.channels * image.bits_per_sample / 8));
    for (gsize at = 0; at < size && rowstride > 0; at += static_cast<gsize>(rowstride))
        image.pixels.insert(image.pixels.end(), pixels + at, pixels + std::min(size, at + row));
    g_variant_unref(bytes);
    g_variant_unref(data);
    return image;
}

constexpr char const* SERVER_XML = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>)xml";

}

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : m_capabilities(std::move(capabilities))
    , m_context(g_main_context_new())
    , m_loop(g_main_loop_new(m_context, FALSE))
{
    // The wait keeps tests from calling before the name is owned; if serve fails it aborts the
    // whole process rather than leaving this wait hanging.
    m_thread = std::thread([this] { serve(); });
    std::unique_lock lock(m_mutex);
    m_ready_changed.wait(lock, [this] { return m_ready; });
}

FakeNotificationServer::~FakeNotificationServer()
{
    // The quit runs inside the server's own context, on its thread; the loop and context are
    // unreffed only after the join, since serve uses them until it returns.
    g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, m_loop);
    m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void FakeNotificationServer::serve()
{
    // Pushed before the connection is made and the object registered, so method calls are
    // dispatched in m_context on this thread rather than in the test thread's default context.
    g_main_context_push_thread_default(m_context);
    GDBusConnection* connection = new_peer_connection();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SERVER_XML, nullptr);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static GDBusInterfaceVTable const vtable { on_method_call, nullptr, nullptr, {} };
    guint const registration = g_dbus_connection_register_object(
        connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (registration == 0 || !own_name(connection, "org.freedesktop.Notifications"))
        std::abort();
    {
        std::lock_guard lock(m_mutex);
        m_ready = true;
    }
    m_ready_changed.notify_all();

    g_main_loop_run(m_loop);

    release_name(connection, "org.freedesktop.Notifications");
    g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_main_context_pop_thread_default(m_context);
}

void FakeNotificationServer::on_method_call(GDBusConnection*, char const*, char const*, char const*,
    char const* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    auto* server = static_cast<FakeNotificationServer*>(self);
    std::string_view const name = method;
    {
        std::lock_guard lock(server->m_mutex);
        // Every method name is recorded, including ones the server has no branch for.
        server->m_calls.emplace_back(name);
    }
    if (name == "GetCapabilities") {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (auto const& capability : server->m_capabilities)
            g_variant_builder_add(&list, "s", capability.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "velmora tests", "1", "1.2"));
    } else if (name == "Notify") {
        char const* app_name = nullptr;
        char const* app_icon = nullptr;
        char const* summary = nullptr;
        char const* body = nullptr;
        // Children are read by position: 0 app_name, 2 app_icon, 3 summary, 4 body, 6 hints;
        // replaces_id, actions and expire_timeout are ignored. The &s strings borrow from
        // `parameters` and are copied into std::string on push_back.
        g_variant_get_child(parameters, 0, "&s", &app_name);
        g_variant_get_child(parameters, 2, "&s", &app_icon);
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        GVariant* hints = g_variant_get_child_value(parameters, 6);
        auto image = image_of(hints);
        g_variant_unref(hints);
        guint32 id = 0;
        {
            std::lock_guard lock(server->m_mutex);
            server->m_received.push_back({ app_name, app_icon, summary, body, std::move(image) });
            // The id is the count after the push, so ids run 1, 2, 3 in arrival order and no
            // notice ever replaces another.
            id = static_cast<guint32>(server->m_received.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

std::vector<ReceivedNotification> FakeNotificationServer::received() const
{
    std::lock_guard lock(m_mutex);
    // Returned by copy under the lock, as the server thread may be appending meanwhile.
    return m_received;
}

std::vector<std::string> FakeNotificationServer::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}
