#pragma once
// Pieces of the tray icon shared between its files.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>

#include "shell/tray.hpp"

namespace shell::tray_detail {

inline constexpr char const* LOG_TARGET = "shell::tray";
inline constexpr char const* ITEM_PATH = "/StatusNotifierItem";
inline constexpr char const* MENU_PATH = "/MenuBar";

// The picture as the item protocol carries it: a(iiay), ARGB32 in network
// byte order; an empty array without a picture. Floating reference.
[[nodiscard]] GVariant* pixmap_variant(std::optional<RgbaImage> const&);

// dbusmenu reads underscores as access-key marks; doubled they show as is.
[[nodiscard]] std::string dbusmenu_label(std::string_view text);

using ChosenHandler = std::function<void(std::string const& id)>;

// A tray menu exported over com.canonical.dbusmenu. The menu never changes
// once made, so its layout has one revision and no update is ever needed.
//
// A host that reads the layout a level at a time (Plasma's) shows a submenu
// it has no items for yet, and places it before they arrive: the first time
// it opens, it runs off the edge of the screen with its labels cut. So a host
// that asks for a layout without a submenu's items is told that submenu's
// layout has changed, and fetches the items before anyone opens it.
class DbusMenu {
public:
    // Exported at MENU_PATH on the connection at once. Fails when another
    // object holds that path (another icon of the process).
    [[nodiscard]] static std::expected<std::unique_ptr<DbusMenu>, TrayError> create(
        GDBusConnection*, Menu const&, ChosenHandler);
    ~DbusMenu();
    // Registered with the bus by address and passed to GDBus as user data.
    DbusMenu(DbusMenu const&) = delete;
    DbusMenu& operator=(DbusMenu const&) = delete;

private:
    // One entry of the layout; its index in m_nodes is its dbusmenu id, the
    // root (a submenu holding the rest) being 0.
    struct Node {
        MenuEntry::Kind kind = MenuEntry::Kind::Submenu;
        std::string label;
        bool enabled = true;
        std::string chosen_id; // items only
        std::vector<int> children;
    };

    DbusMenu(GDBusConnection*, ChosenHandler);
    int add_node(Node);
    void add_entries(int parent, std::vector<MenuEntry> const&);

    [[nodiscard]] bool known(int id) const;
    [[nodiscard]] GVariant* properties(int id, char const* const* names) const;
    [[nodiscard]] GVariant* layout(int id, int depth, char const* const* names, std::vector<int>& cut) const;
    void get_layout(GVariant* parameters, GDBusMethodInvocation*, char const* sender);
    void announce_missing_items(char const* sender, std::vector<int> const& submenus);
    // Whether a click reached an item, whose chosen id it then gives.
    [[nodiscard]] std::optional<std::string> clicked(int id, std::string_view event) const;

    static void on_method_call(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* method, GVariant* parameters, GDBusMethodInvocation*, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* property, GError**, gpointer self);

    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
    std::vector<Node> m_nodes;
    ChosenHandler m_on_chosen;
    // Per host, the submenus it was told about and has yet to come for: it is
    // told again only once it came, so that a host that answers the news by
    // reading the top level again is not told over and over.
    std::unordered_map<std::string, std::vector<int>> m_announced;
};

struct ItemSettings {
    std::string id;             // the icon's own, which its events carry
    std::string application_id; // the item's Id property; the icon's id when empty
    std::string title;
    std::string tooltip;
    std::optional<RgbaImage> picture;
    bool item_is_menu = true;
    std::function<void(TrayIconEvent)> on_event;
    // Whether a host shows the item, on each change of what tells: the
    // watcher's answer, and the hosts' own bus names where they have them.
    std::function<void(bool host_registered)> on_host;
};

// The org.kde.StatusNotifierItem object and its registration with the watcher.
class StatusNotifierItem {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<StatusNotifierItem>, TrayError> create(ItemSettings);
    ~StatusNotifierItem();
    // Registered with the bus by address and passed to GDBus as user data.
    StatusNotifierItem(StatusNotifierItem const&) = delete;
    StatusNotifierItem& operator=(StatusNotifierItem const&) = delete;

    void set_tooltip(std::string);

    // What the bus said when the item was made, before the main loop ran:
    // the icon needs it for the first decisions of the program's setup.
    [[nodiscard]] bool host_registered() const { return hosted(); }

    // A watcher runs whose hosts owned bus names of their own, and none of
    // them is left: KDE's watcher once plasmashell has ended.
    [[nodiscard]] bool named_hosts_gone() const
    {
        return m_watcher_present && m_hosts_own_names && m_host_names.empty();
    }

    // The session bus connection the item is on, for the menu beside it.
    [[nodiscard]] GDBusConnection* connection() const { return m_connection; }

private:
    explicit StatusNotifierItem(ItemSettings);
    std::expected<void, TrayError> start();
    void read_host_names();
    void register_with_watcher();
    void read_host_registered();
    void set_watcher_host(bool);
    void follow_host_name(std::string const& name, bool owned);
    [[nodiscard]] bool hosted() const;
    void update_host_registered();

    static void on_name_owner_changed(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* signal, GVariant* parameters, gpointer self);
    static void on_host_signal(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* signal, GVariant* parameters, gpointer self);
    static void on_method_call(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* method, GVariant* parameters, GDBusMethodInvocation*, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* property, GError**, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, char const* name, char const* owner, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, char const* name, gpointer self);

    ItemSettings m_settings;
    GVariant* m_pixmap = nullptr;
    GDBusConnection* m_connection = nullptr;
    GCancellable* m_cancellable = nullptr;
    std::string m_bus_name;
    bool m_owns_name = false;
    guint m_registration = 0;
    guint m_watch = 0;
    guint m_host_subscription = 0;
    std::vector<guint> m_name_subscriptions;
    bool m_watcher_present = false;
    bool m_watcher_host = false; // the watcher's IsStatusNotifierHostRegistered
    // A watcher may outlive the host that registered with it and go on
    // answering that a host shows the items: Plasma's (kded's) does when
    // plasmashell ends. Hosts that own a bus name of their own (Plasma's,
    // waybar's: org.kde.StatusNotifierHost-PID) say more surely: once one
    // has been seen, no such name on the bus means no host, whatever the
    // watcher answers. Hosts that own none (GNOME's AppIndicator extension,
    // its own watcher) leave the watcher's answer standing.
    std::set<std::string> m_host_names;
    bool m_hosts_own_names = false;
};

// How long a shown icon counts as shown while the tray it asked has yet to
// dock it. A tray docks it a few X round trips after it shows: trayer took
// 20 to 200 ms on an idle machine and at most 0.4 s with every core busy. A
// tray that takes longer is taking no icon, and a window hidden into it would
// be out of reach for as long as it counted as shown.
inline constexpr std::chrono::milliseconds DOCK_WAIT { 3000 };

struct XEmbedSettings {
    std::string tooltip;
    std::optional<RgbaImage> picture;
    Menu menu;
    bool show_menu_on_left_click = true;
    std::function<void(TrayIconEvent)> on_event;
    ChosenHandler on_chosen;
    // Whether a tray shows the icon, on each change.
    std::function<void(bool shown)> on_shown;
    std::chrono::milliseconds dock_wait = DOCK_WAIT;
};

// The icon in an XEmbed tray, for X11 panels that host no StatusNotifierItems.
// It docks into a tray that exists, and into one that appears later.
class XEmbedIcon {
public:
    // None when GTK has no X11 display open.
    [[nodiscard]] static std::unique_ptr<XEmbedIcon> create_on_x11(XEmbedSettings);
    ~XEmbedIcon();
    XEmbedIcon(XEmbedIcon const&) = delete;
    XEmbedIcon& operator=(XEmbedIcon const&) = delete;

    void set_visible(bool);
    void set_tooltip(std::string const&);
    // Visible, and embedded in a tray or about to be: the tray that owned
    // the selection when the icon was shown still owns it, and the icon has
    // waited less than `dock_wait` for it to dock.
    [[nodiscard]] bool shown() const;

    struct State;

private:
    explicit XEmbedIcon(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

}
