/*
 * Serves a fixed menu over D-Bus in the dbusmenu protocol and turns a host's clicks into the
 * chosen entry's id. MenuEntry's factories build the caller's tree; DbusMenu::create flattens it
 * into m_nodes, where an entry's id is its index and id 0 is an unlabelled root, then exports it
 * at MENU_PATH. Hosts read the tree through GetLayout and the property calls, all at the one
 * REVISION. When a layout request stops short of a submenu's children, only the asking host is
 * sent LayoutUpdated for that submenu. Event and EventGroup answer first and only then call the
 * handler.
 */
#include <algorithm>

#include "shell/log.hpp"
#include "tray_internal.hpp"

namespace shell {

MenuEntry MenuEntry::item(std::string id, std::string text)
{
    return MenuEntry { .kind = Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = true, .children = {} };
}

MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> children)
{
    return MenuEntry { .kind = Kind::Submenu, .id = {}, .text = std::move(text), .enabled = true, .children = std::move(children) };
}

MenuEntry MenuEntry::separator()
{
    return MenuEntry { .kind = Kind::Separator, .id = {}, .text = {}, .enabled = true, .children = {} };
}

}

namespace shell::tray_detail {

namespace {

constexpr char const* MENU_INTERFACE = "com.canonical.dbusmenu";
// The menu never changes: every answer is of this one revision.
constexpr guint32 REVISION = 1;
// The protocol's own version that the answers follow.
constexpr guint32 PROTOCOL_VERSION = 3;
// Hosts are a few per session; past this many, the oldest news is forgotten
// rather than kept for hosts that may have left.
constexpr std::size_t ANNOUNCED_HOSTS_KEPT = 32;

// GDBus checks incoming calls against this description, so each branch of on_method_call can
// unpack its parameters with a fixed format.
constexpr char const* MENU_XML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* menu_interface_info()
{
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* node = [] {
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
        g_assert(parsed);
        return parsed;
    }();
    // The description holds exactly one interface, so the first entry is the menu's.
    return node->interfaces[0];
}

// No names asked for means every property.
bool wanted(char const* const* names, std::string_view property)
{
    // A null list and an empty list both mean every property; a host that passes [] gets every
    // key.
    if (!names || !*names)
        return true;
    for (auto* name = names; *name; ++name) {
        if (property == *name)
            return true;
    }
    return false;
}

// Used wherever a host names an id outside m_nodes.
void return_unknown_entry(GDBusMethodInvocation* invocation, int id)
{
    g_dbus_method_invocation_return_error(
        invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the menu has no entry %d", id);
}

}

// In a dbusmenu label a single underscore marks the access key, so each underscore is doubled to
// show as itself: "Save_As" becomes "Save__As".
std::string dbusmenu_label(std::string_view text)
{
    std::string label;
    label.reserve(text.size());
    for (char c : text) {
        if (c == '_')
            label += '_';
        label += c;
    }
    return label;
}

// Takes its own reference to the connection; the destructor drops it only after unregistering the
// object.
DbusMenu::DbusMenu(GDBusConnection* connection, ChosenHandler on_chosen)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection)))
    , m_on_chosen(std::move(on_chosen))
{
}

// Node 0 is added first, so the caller's top-level entries become its children. With Item A, then
// Submenu S holding Item B, then Item C, the ids are A=1, S=2, B=3 and C=4.
std::expected<std::unique_ptr<DbusMenu>, TrayError> DbusMenu::create(
    GDBusConnection* connection, Menu const& menu, ChosenHandler on_chosen)
{
    std::unique_ptr<DbusMenu> made(new DbusMenu(connection, std::move(on_chosen)));
    made->add_node(Node {});
    made->add_entries(0, menu);

    // The object pointer is the user data of every call and property read, so the registration
    // must end before the object does; the destructor removes it first.
    static GDBusInterfaceVTable const vtable { on_method_call, on_get_property, nullptr, {} };
    GError* error = nullptr;
    made->m_registration = g_dbus_connection_register_object(
        connection, MENU_PATH, menu_interface_info(), &vtable, made.get(), nullptr, &error);
    // On failure the half-built menu is dropped on return, and its destructor skips unregistering
    // because m_registration is 0.
    if (made->m_registration == 0) {
        std::string message = error->message;
        g_error_free(error);
        return std::unexpected(TrayError { "cannot export the tray menu: " + message });
    }
    return made;
}

DbusMenu::~DbusMenu()
{
    if (m_registration)
        g_dbus_connection_unregister_object(m_connection, m_registration);
    g_object_unref(m_connection);
}

// Ids are indexes, so a node is never moved or removed once added; the result is the new node's
// index.
int DbusMenu::add_node(Node node)
{
    m_nodes.push_back(std::move(node));
    return static_cast<int>(m_nodes.size() - 1);
}

// Entries are numbered depth first: a submenu's own entries follow it, before its next sibling.
// m_nodes is indexed afresh after add_node because push_back may have moved the nodes.
void DbusMenu::add_entries(int parent, std::vector<MenuEntry> const& entries)
{
    for (auto const& entry : entries) {
        // Separators keep an empty label, and only items keep the caller's id, which clicked later
        // hands back.
        Node node { .kind = entry.kind, .label = {}, .enabled = entry.enabled, .chosen_id = {}, .children = {} };
        if (entry.kind != MenuEntry::Kind::Separator)
            node.label = dbusmenu_label(entry.text);
        if (entry.kind == MenuEntry::Kind::Item)
            node.chosen_id = entry.id;
        int const id = add_node(std::move(node));
        m_nodes[static_cast<std::size_t>(parent)].children.push_back(id);
        if (entry.kind == MenuEntry::Kind::Submenu)
            add_entries(id, entry.children);
    }
}

bool DbusMenu::known(int id) const { return id >= 0 && static_cast<std::size_t>(id) < m_nodes.size(); }

GVariant* DbusMenu::properties(int id, char const* const* names) const
{
    // What a host assumes of an entry that says nothing is left unsaid:
    // a standard, enabled, visible item without a label.
    auto const& node = m_nodes[static_cast<std::size_t>(id)];
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (node.kind == MenuEntry::Kind::Separator && wanted(names, "type"))
        g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
    // The root, id 0, is not a separator, yet it carries no label.
    if (node.kind != MenuEntry::Kind::Separator && id != 0 && wanted(names, "label"))
        g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(node.label.c_str()));
    // Only a disabled entry reports enabled, and then as false; an enabled entry leaves it to the
    // host's default.
    if (!node.enabled && wanted(names, "enabled"))
        g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(FALSE));
    if (node.kind == MenuEntry::Kind::Submenu && wanted(names, "children-display"))
        g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&builder);
}

// A depth of -1 walks the whole subtree, 0 gives the node with no children, and each level down
// lowers the depth by one. A child reached at depth 1 that has children of its own is sent with
// none and recorded in cut. GetLayout(0, 1) on the tree from create cuts S (id 2), since B is left
// out.
GVariant* DbusMenu::layout(int id, int depth, char const* const* names, std::vector<int>& cut) const
{
    auto const& node = m_nodes[static_cast<std::size_t>(id)];
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (int child : node.children) {
        // Checked inside the loop so that a childless node and depth 0 both give an empty av.
        if (depth == 0)
            break;
        auto const& entry = m_nodes[static_cast<std::size_t>(child)];
        if (depth == 1 && !entry.children.empty())
            cut.push_back(child);
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? depth : depth - 1, names, cut));
    }
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

void DbusMenu::get_layout(GVariant* parameters, GDBusMethodInvocation* invocation, char const* sender)
{
    gint32 parent = 0;
    gint32 depth = -1;
    char const** names = nullptr;
    // The strings in names point into parameters, so only the array itself is freed with g_free.
    g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
    if (!known(parent)) {
        g_free(names);
        return_unknown_entry(invocation, parent);
        return;
    }
    std::vector<int> cut;
    GVariant* answer = layout(parent, depth, names, cut);
    g_free(names);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", REVISION, answer));
    // The news goes after the answer, on the same connection, so that the
    // host has made the submenus it tells of by the time it reads it.
    if (sender) {
        // Records are kept per host. Once a host asks for a submenu's own layout, it is struck
        // from that host's record, so a later request that cuts it again announces it again.
        auto& told = m_announced[sender];
        std::erase(told, parent); // it came for this one
        announce_missing_items(sender, cut);
    }
}

// Sends LayoutUpdated for each cut submenu not yet announced to this host and records it. A failed
// emit is logged and left unrecorded, so a later request tries again.
void DbusMenu::announce_missing_items(char const* sender, std::vector<int> const& submenus)
{
    auto& told = m_announced[sender];
    for (int submenu : submenus) {
        if (std::ranges::find(told, submenu) != told.end())
            continue;
        GError* error = nullptr;
        // To the host that asked alone: the others have what they asked for.
        if (!g_dbus_connection_emit_signal(m_connection, sender, MENU_PATH, MENU_INTERFACE, "LayoutUpdated",
                g_variant_new("(ui)", REVISION, submenu), &error)) {
            log::warn(LOG_TARGET, "cannot tell the tray of the menu's submenu: {}", error->message);
            g_error_free(error);
            continue;
        }
        told.push_back(submenu);
    }
    // A host with nothing recorded keeps no entry. Once more than ANNOUNCED_HOSTS_KEPT hosts have
    // entries, every record is dropped at once.
    if (told.empty())
        m_announced.erase(sender);
    if (m_announced.size() > ANNOUNCED_HOSTS_KEPT)
        m_announced.clear();
}

// Only the event name "clicked" on an enabled plain item yields its id; any other event name, a
// separator, a submenu or an unknown id yields nothing.
std::optional<std::string> DbusMenu::clicked(int id, std::string_view event) const
{
    if (event != "clicked" || !known(id))
        return std::nullopt;
    auto const& node = m_nodes[static_cast<std::size_t>(id)];
    if (node.kind != MenuEntry::Kind::Item || !node.enabled)
        return std::nullopt;
    return node.chosen_id;
}

void DbusMenu::on_method_call(GDBusConnection*, char const* sender, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self)
{
    auto* menu = static_cast<DbusMenu*>(self);
    std::string_view const name = method;
    if (name == "GetLayout") {
        menu->get_layout(parameters, invocation, sender);
    } else if (name == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        char const** names = nullptr;
        g_variant_get(parameters, "(ai^a&s)", &ids, &names);
        GVariantBuilder found;
        g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
        // No ids asked for means every entry.
        bool const all = g_variant_iter_n_children(ids) == 0;
        gint32 id = 0;
        // With no ids, every node from 0 upward is listed and the empty iterator adds nothing
        // more; when ids are given, unknown ones are skipped without an error.
        for (int each = 0; all && each < static_cast<int>(menu->m_nodes.size()); ++each)
            g_variant_builder_add(&found, "(i@a{sv})", each, menu->properties(each, names));
        while (g_variant_iter_next(ids, "i", &id)) {
            if (menu->known(id))
                g_variant_builder_add(&found, "(i@a{sv})", id, menu->properties(id, names));
        }
        g_variant_iter_free(ids);
        g_free(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
    } else if (name == "GetProperty") {
        gint32 id = 0;
        char const* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        if (!menu->known(id)) {
            return_unknown_entry(invocation, id);
            return;
        }
        // Because only this one property is asked for, the dict holds it only when it differs from
        // the host's default; asking for "enabled" on an enabled entry is answered with an error.
        char const* only[] = { property, nullptr };
        // Sinking the floating dict lets it be searched and then released here.
        GVariant* found = g_variant_ref_sink(menu->properties(id, only));
        GVariant* value = g_variant_lookup_value(found, property, nullptr);
        g_variant_unref(found);
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                "the menu's entry %d has no property %s", id, property);
            return;
        }
        // g_variant_new takes its own reference to value, so the reference from the lookup is
        // dropped afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (name == "Event") {
        gint32 id = 0;
        char const* event = nullptr;
        // Passing null skips the data and the timestamp.
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!menu->known(id)) {
            return_unknown_entry(invocation, id);
            return;
        }
        auto chosen = menu->clicked(id, event);
        // Answer first: the handler may take its time, or drop the icon and
        // with it this object, which must not be touched afterwards.
        ChosenHandler on_chosen = menu->m_on_chosen;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (chosen && on_chosen)
            on_chosen(*chosen);
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::vector<std::string> chosen;
        gint32 id = 0;
        char const* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            // Unknown ids go back in idErrors; known ids that are not a click on an enabled item
            // do nothing.
            if (!menu->known(id))
                g_variant_builder_add(&errors, "i", id);
            else if (auto found = menu->clicked(id, event))
                chosen.push_back(std::move(*found));
        }
        g_variant_iter_free(events);
        // As for one event: answer, then nothing of this object is touched.
        ChosenHandler on_chosen = menu->m_on_chosen;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        // Handlers run in the order the events came, through the copy taken before answering.
        for (auto const& each : chosen) {
            if (on_chosen)
                on_chosen(each);
        }
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!menu->known(id)) {
            return_unknown_entry(invocation, id);
            return;
        }
        // Nothing changes before a submenu opens: the host has it as it is.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(ai)", &ids);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) {
            if (!menu->known(id))
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(ids);
        // No submenu ever needs an update, so the first array is always empty; only unknown ids
        // are reported.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)",
            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), g_variant_builder_end(&errors)));
    } else {
        // Any method name not handled above ends here.
        g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
}

// These values are the same for every menu, so the object pointer is not used: version 3,
// left-to-right text, normal status and no theme path.
GVariant* DbusMenu::on_get_property(
    GDBusConnection*, char const*, char const*, char const*, char const* property, GError** error, gpointer)
{
    std::string_view const name = property;
    if (name == "Version")
        return g_variant_new_uint32(PROTOCOL_VERSION);
    if (name == "TextDirection")
        return g_variant_new_string("ltr");
    if (name == "Status")
        return g_variant_new_string("normal");
    if (name == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

}
