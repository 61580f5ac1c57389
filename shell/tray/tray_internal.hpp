#pragma once
// Pieces of the tray icon shared between its files.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>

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

// A tray menu exported over com.canonical.dbusmenu.
class DbusMenu {
public:
    DbusMenu(Menu const&, ChosenHandler);
    ~DbusMenu();
    // Owns GObjects with signal handlers that point back here.
    DbusMenu(DbusMenu const&) = delete;
    DbusMenu& operator=(DbusMenu const&) = delete;

private:
    void add_entries(DbusmenuMenuitem* parent, std::vector<MenuEntry> const&);
    static void on_item_activated(DbusmenuMenuitem*, guint timestamp, gpointer self);

    DbusmenuServer* m_server = nullptr;
    DbusmenuMenuitem* m_root = nullptr;
    std::unordered_map<DbusmenuMenuitem*, std::string> m_ids;
    ChosenHandler m_on_chosen;
};

struct ItemSettings {
    std::string id;
    std::string title;
    std::string tooltip;
    std::optional<RgbaImage> picture;
    bool item_is_menu = true;
    std::function<void(TrayIconEvent)> on_event;
    // Whether the watcher says a host shows its items; false while no watcher runs.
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
    [[nodiscard]] bool host_registered() const { return m_host_registered; }

private:
    explicit StatusNotifierItem(ItemSettings);
    std::expected<void, TrayError> start();
    void register_with_watcher();
    void read_host_registered();
    void set_host_registered(bool);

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
    bool m_watcher_present = false;
    bool m_host_registered = false;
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
