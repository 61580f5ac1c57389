#pragma once
// Tray icons: a picture with a tooltip and a menu in the desktop's notification
// area. On Linux an icon is a StatusNotifierItem on the session bus with its
// menu exported over com.canonical.dbusmenu; where an X11 desktop only offers
// an XEmbed tray, the icon falls back to that.
//
// Threads: build an icon on the thread that runs the GLib main context that is
// thread-default there (normally the main thread); its handlers run on that
// thread. Handles, set_tooltip and the registry may be used from any thread;
// an icon whose last handle goes elsewhere is taken down on its own thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct TrayError {
    std::string message;
};

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Decodes an encoded picture (PNG and the other formats gdk-pixbuf reads).
    [[nodiscard]] static std::expected<RgbaImage, TrayError> decode(std::span<const std::uint8_t> bytes);
};

// One entry of a tray menu: an item that reports its id when chosen, a submenu
// holding further entries, or a separator.
struct MenuEntry {
    enum class Kind { Item, Submenu, Separator };

    Kind kind = Kind::Item;
    std::string id;   // items only; a submenu and a separator have none
    std::string text; // shown as is: no mnemonic, no markup
    bool enabled = true;
    std::vector<MenuEntry> children; // submenus only

    [[nodiscard]] static MenuEntry item(std::string id, std::string text);
    [[nodiscard]] static MenuEntry submenu(std::string text, std::vector<MenuEntry> children);
    [[nodiscard]] static MenuEntry separator();
};

using Menu = std::vector<MenuEntry>;

struct MenuEvent {
    std::string id; // the chosen item's id
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };

    Kind kind = Kind::Click;
    std::string id; // the icon's id
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
    int x = 0; // screen position the desktop reported, 0 when it gave none
    int y = 0;
};

class TrayIcon;

using MenuHandler = std::function<void(const MenuEvent&)>;
using TrayIconEventHandler = std::function<void(const TrayIcon&, const TrayIconEvent&)>;

// A shared handle on a live icon; the icon goes away with its last handle.
class TrayIcon {
public:
    class Impl;

    explicit TrayIcon(std::shared_ptr<Impl>);

    [[nodiscard]] const std::string& id() const;

    // Any thread: the change is carried over to the icon's main context and
    // announced to the desktop from there.
    void set_tooltip(std::string tooltip) const;

    // True while a tray host shows the icon: the StatusNotifierWatcher reports
    // a host and, where hosts own bus names of their own
    // (org.kde.StatusNotifierHost-*, org.freedesktop.StatusNotifierHost-*), one
    // such name is still on the bus; or an XEmbed tray has docked it (the
    // XEmbed icon stands in whenever no StatusNotifier host shows the item, but
    // not beside a watcher whose named hosts have all gone, where a proxy of
    // that watcher's would take it) or is about to: for a few seconds at most,
    // while the tray it asked keeps the selection. Any thread; it follows the
    // hosts as they come and go once the icon's main context runs.
    [[nodiscard]] bool shown() const;

private:
    std::shared_ptr<Impl> m_impl;
};

// Icons by id. The application keeps one so that its icons live as long as it
// does and other threads can find them.
class TrayRegistry {
public:
    // Replaces an icon that has the same id.
    void add(TrayIcon icon);
    [[nodiscard]] std::optional<TrayIcon> find(std::string_view id) const;
    std::optional<TrayIcon> remove(std::string_view id);
    // Whether a tray host shows any of the icons.
    [[nodiscard]] bool any_shown() const;
    // Called on the icons' thread when any_shown() may have changed, for the
    // icons built into this registry; replaces the one before.
    void on_shown_change(std::function<void()>);

private:
    friend class TrayIconBuilder;
    struct ShownWatch {
        std::mutex mutex;
        std::function<void()> observer;
    };

    mutable std::mutex m_mutex;
    std::vector<TrayIcon> m_icons;
    // Shared with the icons, which may outlive the registry.
    std::shared_ptr<ShownWatch> m_shown_watch = std::make_shared<ShownWatch>();
};

class TrayIconBuilder {
public:
    explicit TrayIconBuilder(std::string id);

    // The name the desktop knows the icon's program by (the StatusNotifier
    // item's Id): hosts keep their settings for an icon under it, such as
    // Plasma's choice to show or hide it, so it names the application, e.g.
    // its reverse-DNS identifier. Without it, the icon's own id stands in.
    TrayIconBuilder& application_id(std::string);
    TrayIconBuilder& tooltip(std::string);
    TrayIconBuilder& icon(RgbaImage);
    TrayIconBuilder& menu(Menu);
    // Off: a left click is an icon event and the menu opens with the right
    // button. On: the desktop opens the menu on a left click too. Default on.
    TrayIconBuilder& show_menu_on_left_click(bool);
    TrayIconBuilder& on_menu_event(MenuHandler);
    TrayIconBuilder& on_tray_icon_event(TrayIconEventHandler);
    // Called on the icon's thread with shown()'s new answer each time it
    // changes, once the main context has run what changed it: a host that goes
    // while another takes over in the same turn is no change.
    TrayIconBuilder& on_shown_change(std::function<void(bool shown)>);

    // Fails when the session bus cannot be reached, the picture is malformed or
    // the process already shows an icon. No tray host present is no failure:
    // the icon registers as soon as one appears.
    [[nodiscard]] std::expected<TrayIcon, TrayError> build();
    // The same, and keeps the icon in the registry.
    [[nodiscard]] std::expected<TrayIcon, TrayError> build(TrayRegistry&);

private:
    std::string m_id;
    std::string m_application_id;
    std::string m_tooltip;
    std::optional<RgbaImage> m_icon;
    Menu m_menu;
    bool m_show_menu_on_left_click = true;
    MenuHandler m_menu_handler;
    TrayIconEventHandler m_icon_event_handler;
    std::function<void(bool)> m_shown_handler;
};

}
