#include <libdbusmenu-glib/menuitem.h>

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

DbusMenu::DbusMenu(Menu const& menu, ChosenHandler on_chosen)
    : m_on_chosen(std::move(on_chosen))
{
    m_root = dbusmenu_menuitem_new();
    add_entries(m_root, menu);
    // The server finds the session bus on its own (the same shared connection
    // the item uses) and exports the menu once the main context runs.
    m_server = dbusmenu_server_new(MENU_PATH);
    dbusmenu_server_set_root(m_server, m_root);
}

DbusMenu::~DbusMenu()
{
    for (auto const& [item, id] : m_ids)
        g_signal_handlers_disconnect_by_data(item, this);
    g_object_unref(m_server);
    g_object_unref(m_root);
}

void DbusMenu::add_entries(DbusmenuMenuitem* parent, std::vector<MenuEntry> const& entries)
{
    for (auto const& entry : entries) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        switch (entry.kind) {
        case MenuEntry::Kind::Separator:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            break;
        case MenuEntry::Kind::Submenu:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(entry.text).c_str());
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            add_entries(item, entry.children);
            break;
        case MenuEntry::Kind::Item:
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(entry.text).c_str());
            m_ids.emplace(item, entry.id);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
            break;
        }
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
        dbusmenu_menuitem_child_append(parent, item);
        g_object_unref(item); // the parent holds it now
    }
}

void DbusMenu::on_item_activated(DbusmenuMenuitem* item, guint, gpointer self)
{
    auto* menu = static_cast<DbusMenu*>(self);
    auto found = menu->m_ids.find(item);
    if (found != menu->m_ids.end() && menu->m_on_chosen)
        menu->m_on_chosen(found->second);
}

}
