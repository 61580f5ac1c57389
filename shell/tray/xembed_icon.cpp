// GtkStatusIcon is deprecated because it speaks XEmbed, which is exactly the
// point here: it is the tray protocol of the older X11 panels.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include "shell/log.hpp"
#include "tray_internal.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell::tray_detail {

namespace {

bool x11_display_open()
{
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display);
}

// How often a pending dock looks at the tray selection's owner: a tray that
// goes before it docks the icon is noticed within this time.
constexpr guint OWNER_POLL_MS = 100;

// The window of the XEmbed tray on the default screen, None without one.
Window xembed_tray_owner()
{
    if (!x11_display_open())
        return None;
    Display* xdisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    std::string const selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(xdisplay));
    Atom const atom = XInternAtom(xdisplay, selection.c_str(), False);
    return XGetSelectionOwner(xdisplay, atom);
}

GdkPixbuf* make_pixbuf(std::optional<RgbaImage> const& picture)
{
    if (!picture || picture->rgba.empty())
        return nullptr;
    GBytes* bytes = g_bytes_new(picture->rgba.data(), picture->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
        static_cast<int>(picture->width), static_cast<int>(picture->height), static_cast<int>(picture->width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}

struct XEmbedIcon::State {
    XEmbedSettings settings;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::pair<GtkWidget*, std::string>> items;
    std::vector<gulong> icon_handlers;

    // Between showing the icon while a tray owns the selection and that
    // tray's docking it: GTK docks it a few X round trips later. The icon
    // counts as shown meanwhile, so that a window hidden at once into a tray
    // that docks it a moment later stays hidden; but the wait ends when that
    // tray gives up the selection, or when it takes too long, and whoever
    // asked hears that the icon is not shown.
    struct PendingDock {
        Window tray = None;
        gint64 ends_at = 0; // monotonic time, in microseconds
        guint poll = 0;     // the source that looks at the owner and the clock
    };
    std::optional<PendingDock> pending;

    bool shown() const
    {
        return gtk_status_icon_get_visible(icon) && (gtk_status_icon_is_embedded(icon) || pending);
    }

    void set_visible(bool visible)
    {
        end_pending();
        // The tray GTK asks to dock the icon as it shows it.
        Window const tray = visible ? xembed_tray_owner() : None;
        gtk_status_icon_set_visible(icon, visible);
        if (tray != None && !gtk_status_icon_is_embedded(icon))
            start_pending(tray);
        report_shown();
    }

    void start_pending(Window tray)
    {
        auto const wait = std::chrono::duration_cast<std::chrono::microseconds>(settings.dock_wait);
        pending = PendingDock { .tray = tray, .ends_at = g_get_monotonic_time() + wait.count(), .poll = 0 };
        pending->poll = g_timeout_add(OWNER_POLL_MS, on_poll, this);
    }

    void end_pending()
    {
        if (!pending)
            return;
        g_source_remove(pending->poll);
        pending.reset();
    }

    static gboolean on_poll(gpointer data)
    {
        auto* state = static_cast<State*>(data);
        bool const tray_left = xembed_tray_owner() != state->pending->tray;
        if (!tray_left && g_get_monotonic_time() < state->pending->ends_at)
            return G_SOURCE_CONTINUE;
        if (tray_left)
            log::info(LOG_TARGET, "the XEmbed tray went before it docked the icon");
        else
            log::info(LOG_TARGET, "the XEmbed tray did not dock the icon within {} ms", state->settings.dock_wait.count());
        // The source ends with this call: its id must not be removed again.
        state->pending.reset();
        state->report_shown();
        return G_SOURCE_REMOVE;
    }

    void report_shown()
    {
        if (settings.on_shown)
            settings.on_shown(shown());
    }

    void fill(GtkWidget* shell, std::vector<MenuEntry> const& entries)
    {
        for (auto const& entry : entries) {
            GtkWidget* widget = nullptr;
            if (entry.kind == MenuEntry::Kind::Separator) {
                widget = gtk_separator_menu_item_new();
            } else {
                widget = gtk_menu_item_new_with_label(entry.text.c_str());
                if (entry.kind == MenuEntry::Kind::Submenu) {
                    GtkWidget* submenu = gtk_menu_new();
                    fill(submenu, entry.children);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
                } else {
                    items.emplace_back(widget, entry.id);
                    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
                }
            }
            gtk_widget_set_sensitive(widget, entry.enabled);
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
        }
    }

    void popup_menu()
    {
        if (menu && !settings.menu.empty())
            gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    }

    void send(TrayIconEvent::Kind kind, MouseButton button, MouseButtonState state)
    {
        TrayIconEvent event;
        event.kind = kind;
        event.button = button;
        event.button_state = state;
        if (settings.on_event)
            settings.on_event(std::move(event));
    }

    static void on_item_activate(GtkWidget* widget, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        for (auto const& [item, id] : state->items) {
            if (item == widget && state->settings.on_chosen) {
                auto on_chosen = state->settings.on_chosen;
                on_chosen(id);
                return;
            }
        }
    }

    // Presses and releases become icon events; GTK itself turns them into
    // "activate" (left) and "popup-menu" (right, or the keyboard) as well.
    static gboolean on_button(GtkStatusIcon*, GdkEventButton* press, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        MouseButton button {};
        switch (press->button) {
        case 1: button = MouseButton::Left; break;
        case 2: button = MouseButton::Middle; break;
        case 3: button = MouseButton::Right; break;
        default: return FALSE;
        }
        if (press->type == GDK_BUTTON_PRESS)
            state->send(TrayIconEvent::Kind::Click, button, MouseButtonState::Down);
        else if (press->type == GDK_BUTTON_RELEASE)
            state->send(TrayIconEvent::Kind::Click, button, MouseButtonState::Up);
        else if (press->type == GDK_2BUTTON_PRESS)
            state->send(TrayIconEvent::Kind::DoubleClick, button, MouseButtonState::Down);
        // GTK would open the menu on the right press, and the menu's grab
        // would then take the release; it opens on the release instead, as
        // context menus do.
        if (button != MouseButton::Right)
            return FALSE;
        if (press->type == GDK_BUTTON_RELEASE)
            state->popup_menu();
        return TRUE;
    }

    static void on_activate(GtkStatusIcon*, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        if (state->settings.show_menu_on_left_click)
            state->popup_menu();
    }

    static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data)
    {
        static_cast<State*>(data)->popup_menu();
    }

    // GTK docks the icon into whichever tray takes the selection, now or
    // later, and undocks it when that tray goes.
    static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        if (gtk_status_icon_is_embedded(icon))
            state->end_pending();
        state->report_shown();
    }
};

XEmbedIcon::XEmbedIcon(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

std::unique_ptr<XEmbedIcon> XEmbedIcon::create_on_x11(XEmbedSettings settings)
{
    if (!x11_display_open())
        return nullptr;
    auto state = std::make_unique<State>();
    state->settings = std::move(settings);

    GdkPixbuf* pixbuf = make_pixbuf(state->settings.picture);
    state->icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf)
        g_object_unref(pixbuf);
    gtk_status_icon_set_tooltip_text(state->icon, state->settings.tooltip.c_str());

    state->menu = gtk_menu_new();
    g_object_ref_sink(state->menu);
    state->fill(state->menu, state->settings.menu);
    gtk_widget_show_all(state->menu);

    State* raw = state.get();
    state->icon_handlers.push_back(g_signal_connect(state->icon, "button-press-event", G_CALLBACK(State::on_button), raw));
    state->icon_handlers.push_back(g_signal_connect(state->icon, "button-release-event", G_CALLBACK(State::on_button), raw));
    state->icon_handlers.push_back(g_signal_connect(state->icon, "activate", G_CALLBACK(State::on_activate), raw));
    state->icon_handlers.push_back(g_signal_connect(state->icon, "popup-menu", G_CALLBACK(State::on_popup_menu), raw));
    state->icon_handlers.push_back(g_signal_connect(state->icon, "notify::embedded", G_CALLBACK(State::on_embedded), raw));
    state->set_visible(true);
    return std::unique_ptr<XEmbedIcon>(new XEmbedIcon(std::move(state)));
}

XEmbedIcon::~XEmbedIcon()
{
    m_state->end_pending();
    for (auto const& [item, id] : m_state->items)
        g_signal_handlers_disconnect_by_data(item, m_state.get());
    for (gulong handler : m_state->icon_handlers)
        g_signal_handler_disconnect(m_state->icon, handler);
    gtk_status_icon_set_visible(m_state->icon, FALSE);
    g_object_unref(m_state->icon);
    gtk_widget_destroy(m_state->menu);
    g_object_unref(m_state->menu);
}

void XEmbedIcon::set_visible(bool visible) { m_state->set_visible(visible); }

bool XEmbedIcon::shown() const { return m_state->shown(); }

void XEmbedIcon::set_tooltip(std::string const& tooltip) { gtk_status_icon_set_tooltip_text(m_state->icon, tooltip.c_str()); }

}

G_GNUC_END_IGNORE_DEPRECATIONS
