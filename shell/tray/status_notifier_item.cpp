/*
 * Publishes one tray item on the session bus in the StatusNotifierItem protocol and reports
 * whether some host shows it. start exports the object, takes a unique bus name, asks the watcher
 * synchronously for its host flag and lists the hosts' bus names, then follows the watcher and
 * those names from the main loop. hosted() combines m_watcher_host with m_host_names, and every
 * change calls on_host with the result. Host calls become TrayIconEvents, and property reads are
 * answered from the settings. The destructor cancels pending calls and undoes each step that start
 * finished.
 */
#include <atomic>

#include <unistd.h>

#include <fmt/format.h>

#include "shell/log.hpp"
#include "tray_internal.hpp"

namespace shell::tray_detail {

namespace {

constexpr char const* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr char const* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr char const* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr char const* HOST_PROPERTY = "IsStatusNotifierHostRegistered";
// The bus names hosts own beside their watcher registration, followed by the
// host's process id (and a number). Watched under their namespaces.
constexpr std::string_view HOST_NAME_PREFIXES[] = { "org.kde.StatusNotifierHost-",
    "org.freedesktop.StatusNotifierHost-" };
// Used as arg0 namespace filters, so the bus delivers NameOwnerChanged only for names under these;
// is_host_name then narrows them to the exact prefixes.
constexpr char const* HOST_NAME_NAMESPACES[] = { "org.kde", "org.freedesktop" };
// The watcher is another program: a hung one must not hold up the start.
constexpr int START_CALL_TIMEOUT_MS = 2000;

// GDBus checks calls against this description, so on_method_call can read (ii) for every method
// except Scroll.
constexpr char const* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info()
{
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* node = [] {
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
        g_assert(parsed);
        return parsed;
    }();
    return node->interfaces[0];
}

// Takes ownership of error, which may be null, copies its text and frees it.
std::string take_message(GError* error)
{
    std::string message = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return message;
}

// An a(iiay) with no pictures, sent for the overlay and attention pixmaps and for the tooltip's
// picture.
GVariant* empty_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A fresh floating value on each call, consumed by the call that sends it.
GVariant* host_property_request() { return g_variant_new("(ss)", WATCHER_NAME, HOST_PROPERTY); }

// Something must follow the prefix; the bare prefix on its own does not count.
bool is_host_name(std::string_view name)
{
    for (auto prefix : HOST_NAME_PREFIXES) {
        if (name.starts_with(prefix) && name.size() > prefix.size())
            return true;
    }
    return false;
}

// The answer of Properties.Get for the host flag; false for anything else.
bool host_flag(GVariant* reply)
{
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value of any other type counts as false instead of failing.
    bool const registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    return registered;
}

}

StatusNotifierItem::StatusNotifierItem(ItemSettings settings)
    : m_settings(std::move(settings))
{
    // Sinking the floating pixmap lets the one value be handed to every IconPixmap read with a new
    // reference; the picture stays fixed for the item's life.
    m_pixmap = g_variant_ref_sink(pixmap_variant(m_settings.picture));
}

std::expected<std::unique_ptr<StatusNotifierItem>, TrayError> StatusNotifierItem::create(ItemSettings settings)
{
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(settings)));
    // When start fails, the unique_ptr destroys the item, and the destructor undoes only the
    // finished steps, each checked by its own handle.
    if (auto started = item->start(); !started)
        return std::unexpected(started.error());
    return item;
}

std::expected<void, TrayError> StatusNotifierItem::start()
{
    GError* error = nullptr;
    m_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!m_connection)
        return std::unexpected(TrayError { "cannot reach the session bus: " + take_message(error) });

    static GDBusInterfaceVTable const vtable { on_method_call, on_get_property, nullptr, {} };
    // this is the user data of calls and property reads, so the destructor removes the
    // registration before the object goes.
    m_registration = g_dbus_connection_register_object(
        m_connection, ITEM_PATH, item_interface_info(), &vtable, this, nullptr, &error);
    if (m_registration == 0)
        return std::unexpected(TrayError { "cannot export the tray item: " + take_message(error) });

    // The name the watcher and the hosts know the item by.
    static std::atomic<unsigned> counter { 0 };
    // The process id keeps names apart between processes and the counter keeps them apart within
    // one; the second item of process 4242 ends in -4242-2.
    m_bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
    // Flag 4 makes the bus refuse at once instead of queueing, so any outcome other than 1,
    // primary owner, means the name is not held.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", m_bus_name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        return std::unexpected(TrayError { "cannot take the bus name " + m_bus_name + ": " + take_message(error) });
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    if (outcome != 1 /* primary owner */)
        return std::unexpected(TrayError { "the bus name " + m_bus_name + " is taken" });
    m_owns_name = true;

    // Whether a watcher runs and a host shows its items, asked once now so that
    // the program's setup can rely on it; the watch and the signals keep it
    // up to date from the main loop on. No answer counts as no watcher.
    GVariant* flag = g_dbus_connection_call_sync(m_connection, WATCHER_NAME, WATCHER_PATH,
        "org.freedesktop.DBus.Properties", "Get", host_property_request(), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, START_CALL_TIMEOUT_MS, nullptr, &error);
    if (flag) {
        m_watcher_present = true;
        m_watcher_host = host_flag(flag);
        g_variant_unref(flag);
    } else {
        // A watcher that runs but lacks the property: its items show, as they
        // did before watchers told.
        m_watcher_present = !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
            && !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
            && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        // With no property to ask, a watcher that is present is taken as showing items.
        m_watcher_host = m_watcher_present;
        g_clear_error(&error);
    }
    read_host_names();

    // Signals of any member that the watcher sends at its path reach on_host_signal; only the two
    // host registration signals act.
    m_host_subscription = g_dbus_connection_signal_subscribe(m_connection, WATCHER_NAME, WATCHER_NAME, nullptr,
        WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, this, nullptr);

    // Registers now when a watcher runs, and again whenever one (re)appears.
    m_cancellable = g_cancellable_new();
    // m_cancellable is made just before the watch because the appeared callback starts calls that
    // use it.
    m_watch = g_bus_watch_name_on_connection(m_connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        on_watcher_appeared, on_watcher_vanished, this, nullptr);
    return {};
}

// Fills m_host_names with hosts' bus names already on the bus. m_hosts_own_names turns true at the
// first such name, seen here or later, and never turns back.
void StatusNotifierItem::read_host_names()
{
    // Followed first and listed after, so that no name slips between the
    // two; a change the list already holds comes again harmlessly.
    for (auto const* space : HOST_NAME_NAMESPACES) {
        m_name_subscriptions.push_back(g_dbus_connection_signal_subscribe(m_connection, "org.freedesktop.DBus",
            "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", space,
            G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, on_name_owner_changed, this, nullptr));
    }
    GError* error = nullptr;
    GVariant* names = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        START_CALL_TIMEOUT_MS, nullptr, &error);
    if (!names) {
        // The watcher's answer stands alone until a host's name is seen.
        log::warn(LOG_TARGET, "cannot list the bus names of the tray hosts: {}", take_message(error));
        return;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    char const* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (is_host_name(name)) {
            m_host_names.emplace(name);
            m_hosts_own_names = true;
        }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
}

StatusNotifierItem::~StatusNotifierItem()
{
    // Cancelling first makes every pending async call end with CANCELLED, which its callback takes
    // as a sign not to touch the item. The watch, the subscriptions and the export go next, then
    // the name and the connection.
    if (m_cancellable) {
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }
    if (m_watch)
        g_bus_unwatch_name(m_watch);
    for (guint subscription : m_name_subscriptions)
        g_dbus_connection_signal_unsubscribe(m_connection, subscription);
    if (m_host_subscription)
        g_dbus_connection_signal_unsubscribe(m_connection, m_host_subscription);
    if (m_registration)
        g_dbus_connection_unregister_object(m_connection, m_registration);
    if (m_owns_name) {
        // Hosts and the watcher drop the item when its name goes.
        g_dbus_connection_call(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr, nullptr);
        // ReleaseName is sent without waiting for its reply; the flush pushes it out before the
        // connection reference is dropped.
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }
    if (m_connection)
        g_object_unref(m_connection);
    g_variant_unref(m_pixmap);
}

void StatusNotifierItem::set_tooltip(std::string tooltip)
{
    // Hosts re-read ToolTip when NewToolTip arrives; unchanged text sends nothing. The signal has
    // no destination, so every listener gets it.
    if (tooltip == m_settings.tooltip)
        return;
    m_settings.tooltip = std::move(tooltip);
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(m_connection, nullptr, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr, &error))
        log::warn(LOG_TARGET, "cannot announce the new tooltip: {}", take_message(error));
}

void StatusNotifierItem::register_with_watcher()
{
    // The reply callback gets no item pointer, so it touches nothing of the item however late it
    // runs; m_cancellable ends it when the item goes.
    g_dbus_connection_call(m_connection, WATCHER_NAME, "/StatusNotifierWatcher", WATCHER_NAME,
        "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        m_cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
                return;
            }
            // Cancelled means the item is gone: nothing of it may be touched.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                log::warn(LOG_TARGET, "the tray watcher refused the icon: {}", error->message);
            g_error_free(error);
        },
        nullptr);
}

// Reads the watcher's host flag asynchronously; it runs when the watcher appears, when a host
// signal arrives and when a host's name returns.
void StatusNotifierItem::read_host_registered()
{
    g_dbus_connection_call(m_connection, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
        host_property_request(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, m_cancellable,
        [](GObject* source, GAsyncResult* result, gpointer self) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply) {
                // Cancelled means the item is gone: nothing of it may be touched.
                bool const gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                g_error_free(error);
                if (!gone) {
                    // A watcher without the property, as at the start.
                    auto* item = static_cast<StatusNotifierItem*>(self);
                    // Any other error means a watcher without the property, treated as at the
                    // start: hosted while the watcher is present.
                    item->set_watcher_host(item->m_watcher_present);
                }
                return;
            }
            auto* item = static_cast<StatusNotifierItem*>(self);
            // An answer that crossed the watcher's leaving counts for nothing.
            item->set_watcher_host(item->m_watcher_present && host_flag(reply));
            g_variant_unref(reply);
        },
        this);
}

void StatusNotifierItem::set_watcher_host(bool registered)
{
    m_watcher_host = registered;
    update_host_registered();
}

void StatusNotifierItem::follow_host_name(std::string const& name, bool owned)
{
    if (owned) {
        m_host_names.insert(name);
        m_hosts_own_names = true;
        update_host_registered();
        // A host that comes back registers with the watcher again; its
        // answer then is the one that counts.
        if (m_watcher_present)
            read_host_registered();
        return;
    }
    if (m_host_names.erase(name) > 0)
        update_host_registered();
}

// Both conditions must hold: the watcher's flag, and, once any host has been seen owning a name,
// at least one such name still owned. When the flag says hosted but the only named host has left,
// the result is false; before any host name is seen, the flag alone decides.
bool StatusNotifierItem::hosted() const
{
    bool const names_say = !m_hosts_own_names || !m_host_names.empty();
    return m_watcher_host && names_say;
}

// Reports on every call, even when the result is the same as last time.
void StatusNotifierItem::update_host_registered()
{
    if (m_settings.on_host)
        m_settings.on_host(hosted());
}

void StatusNotifierItem::on_name_owner_changed(GDBusConnection*, char const*, char const*, char const*, char const*,
    GVariant* parameters, gpointer self)
{
    char const* name = nullptr;
    char const* new_owner = nullptr;
    // NameOwnerChanged carries the name, the old owner and the new owner; an empty new owner means
    // the name was released.
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    if (is_host_name(name))
        static_cast<StatusNotifierItem*>(self)->follow_host_name(name, *new_owner != '\0');
}

void StatusNotifierItem::on_host_signal(GDBusConnection*, char const*, char const*, char const*, char const* signal,
    GVariant*, gpointer self)
{
    std::string_view const name = signal;
    // Another host may remain when one leaves: the flag says, not the signal.
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
        static_cast<StatusNotifierItem*>(self)->read_host_registered();
}

// The watch calls this soon after start when the watcher already runs, and again each time it
// returns, so the item registers again with each watcher.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, char const*, char const*, gpointer self)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_watcher_present = true;
    item->register_with_watcher();
    item->read_host_registered();
}

// The flag goes false at once. A late answer from read_host_registered is ANDed with
// m_watcher_present, so it cannot turn the flag back on.
void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, char const*, gpointer self)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    item->m_watcher_present = false;
    item->set_watcher_host(false);
}

// Scroll is answered and otherwise ignored. Every other method carries (x, y) and becomes one
// button event in the Up state; ContextMenu and any unmatched name map to the right button.
void StatusNotifierItem::on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    auto* item = static_cast<StatusNotifierItem*>(self);
    std::string_view const name = method;
    TrayIconEvent event;
    event.id = item->m_settings.id;
    event.button_state = MouseButtonState::Up;
    if (name == "Scroll") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    g_variant_get(parameters, "(ii)", &event.x, &event.y);
    // A host calls these when the button is released.
    if (name == "Activate")
        event.button = MouseButton::Left;
    else if (name == "SecondaryActivate")
        event.button = MouseButton::Middle;
    else
        event.button = MouseButton::Right;

    // Answer first: the handler may take its time, or drop the icon and with it
    // this object, which must not be touched afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The handler is called through a copy, so the callable stays alive while it runs even if it
    // destroys the item.
    auto on_event = item->m_settings.on_event;
    if (on_event)
        on_event(std::move(event));
}

GVariant* StatusNotifierItem::on_get_property(
    GDBusConnection*, char const*, char const*, char const*, char const* property, GError** error, gpointer self)
{
    // Answers come from constants and the settings; only Id, Title, ToolTip and ItemIsMenu vary
    // with the settings, and IconPixmap is the cached value.
    auto* item = static_cast<StatusNotifierItem*>(self);
    std::string_view const name = property;
    auto const& settings = item->m_settings;
    if (name == "Category")
        return g_variant_new_string("ApplicationStatus");
    // Id falls back to the icon's own id when no application id was given.
    if (name == "Id")
        return g_variant_new_string(settings.application_id.empty() ? settings.id.c_str() : settings.application_id.c_str());
    if (name == "Title")
        return g_variant_new_string(settings.title.c_str());
    if (name == "Status")
        return g_variant_new_string("Active");
    if (name == "WindowId")
        return g_variant_new_int32(0);
    // The pictures travel as pixels: no theme or folder to look names up in.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName"
        || name == "IconThemePath")
        return g_variant_new_string("");
    if (name == "IconPixmap")
        return g_variant_ref(item->m_pixmap);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return empty_pixmap();
    // The tooltip text goes in the third field; the icon name, the picture and the last field stay
    // empty.
    if (name == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmap(), settings.tooltip.c_str(), "");
    if (name == "ItemIsMenu")
        return g_variant_new_boolean(settings.item_is_menu);
    // The same path the DbusMenu object is registered at.
    if (name == "Menu")
        return g_variant_new_object_path(MENU_PATH);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}
