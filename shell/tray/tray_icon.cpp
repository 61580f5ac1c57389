#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "tray_internal.hpp"

namespace shell {

using tray_detail::DbusMenu;
using tray_detail::StatusNotifierItem;
using tray_detail::XEmbedIcon;

class TrayIcon::Impl : public std::enable_shared_from_this<Impl> {
public:
    struct Settings {
        std::string id;
        std::string application_id;
        std::string tooltip;
        std::optional<RgbaImage> picture;
        Menu menu;
        bool show_menu_on_left_click = true;
        MenuHandler menu_handler;
        TrayIconEventHandler icon_event_handler;
        std::function<void(bool)> shown_handler;
    };

    explicit Impl(Settings settings)
        : m_settings(std::move(settings))
        , m_posted_tooltip(m_settings.tooltip)
        , m_context(g_main_context_ref_thread_default())
        , m_home_thread(std::this_thread::get_id())
    {
    }

    // The deleter of every handle: the GLib objects go on the thread that
    // made them, wherever the last handle is dropped.
    static void destroy(Impl* impl)
    {
        if (std::this_thread::get_id() == impl->m_home_thread || g_main_context_is_owner(impl->m_context)) {
            delete impl;
            return;
        }
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, impl,
            [](gpointer data) { delete static_cast<Impl*>(data); });
        g_source_attach(source, impl->m_context);
        g_source_unref(source);
    }

    ~Impl()
    {
        m_xembed.reset();
        m_item.reset();
        m_menu.reset();
        g_main_context_unref(m_context);
    }

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    std::expected<void, TrayError> start()
    {
        // The callbacks below outlive no part of this object: each part is
        // destroyed before the object, and GLib calls none of them afterwards.
        auto on_event = [this](TrayIconEvent event) { dispatch_event(event); };
        auto on_chosen = [this](std::string const& id) { dispatch_menu(id); };

        tray_detail::ItemSettings item {
            .id = m_settings.id,
            .application_id = m_settings.application_id,
            .title = g_get_application_name() ? g_get_application_name() : m_settings.id,
            .tooltip = m_settings.tooltip,
            .picture = m_settings.picture,
            .item_is_menu = m_settings.show_menu_on_left_click,
            .on_event = on_event,
            .on_host = [this](bool registered) {
                m_item_hosted = registered;
                follow_item_host();
            },
        };
        auto created = StatusNotifierItem::create(std::move(item));
        if (!created)
            return std::unexpected(created.error());
        m_item = std::move(*created);
        // Exported before the main loop runs, and so before the item registers
        // with the watcher: a host finds the menu the moment it finds the item.
        auto menu = DbusMenu::create(m_item->connection(), m_settings.menu, on_chosen);
        if (!menu)
            return std::unexpected(menu.error());
        m_menu = std::move(*menu);
        // The name watch answers only once the main loop runs; the program's
        // setup runs before that and must already know whether a tray shows
        // the icon, so the item asked the bus itself, and without a host the
        // XEmbed icon is made at once.
        m_item_hosted = m_item->host_registered();
        follow_item_host();
        // Changes are reported from here on, against what the setup saw.
        m_reported = m_shown.load();
        m_started = true;
        return {};
    }

    bool shown() const { return m_shown.load(); }

    std::string const& id() const { return m_settings.id; }

    void post_tooltip(std::string tooltip)
    {
        {
            // The monitor sets the tooltip every few seconds, mostly to the same
            // text: an unchanged one costs nothing, not even a turn of the main loop.
            std::lock_guard lock(m_posted_mutex);
            if (tooltip == m_posted_tooltip)
                return;
            m_posted_tooltip = tooltip;
        }
        if (g_main_context_is_owner(m_context)) {
            apply_tooltip(std::move(tooltip));
            return;
        }
        // An idle source always runs on the thread that iterates the context,
        // whereas g_main_context_invoke would run here when that context is idle.
        struct Change {
            std::weak_ptr<Impl> icon;
            std::string tooltip;
        };
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* change = static_cast<Change*>(data);
                if (auto icon = change->icon.lock())
                    icon->apply_tooltip(std::move(change->tooltip));
                return G_SOURCE_REMOVE;
            },
            new Change { weak_from_this(), std::move(tooltip) }, [](gpointer data) { delete static_cast<Change*>(data); });
        g_source_attach(source, m_context);
        g_source_unref(source);
    }

private:
    void apply_tooltip(std::string tooltip)
    {
        m_settings.tooltip = tooltip;
        if (m_xembed)
            m_xembed->set_tooltip(tooltip);
        if (m_item)
            m_item->set_tooltip(std::move(tooltip));
    }

    // The XEmbed icon stands in whenever no StatusNotifier host shows the
    // item: without a watcher, and beside one that reports no host. Not once
    // the named hosts of a watcher that stays have all gone (KDE's, when
    // plasmashell ends): KDE's XEmbed tray is xembedsniproxy, which outlives
    // plasmashell too and hands the icon it docks back to that watcher as an
    // item of its own, which no host shows; the icon would count as shown.
    void follow_item_host()
    {
        bool const wanted = !m_item_hosted && !(m_item && m_item->named_hosts_gone());
        if (wanted && !m_xembed) {
            m_xembed = make_xembed();
            m_xembed_visible = m_xembed != nullptr;
        } else if (m_xembed && wanted != m_xembed_visible) {
            m_xembed_visible = wanted;
            m_xembed->set_visible(wanted);
        }
        update_shown();
    }

    // Made whether or not an XEmbed tray runs: it docks into one that comes later.
    std::unique_ptr<XEmbedIcon> make_xembed()
    {
        return XEmbedIcon::create_on_x11({
            .tooltip = m_settings.tooltip,
            .picture = m_settings.picture,
            .menu = m_settings.menu,
            .show_menu_on_left_click = m_settings.show_menu_on_left_click,
            .on_event = [this](TrayIconEvent event) { dispatch_event(event); },
            .on_chosen = [this](std::string const& id) { dispatch_menu(id); },
            .on_shown = [this](bool) { update_shown(); },
        });
    }

    void update_shown()
    {
        m_shown.store(m_item_hosted || (m_xembed && m_xembed->shown()));
        if (m_started)
            report_shown_later();
    }

    // One change of the hosts moves the parts in turn (the item loses its host
    // before the XEmbed icon is shown): what they come to is reported once the
    // main context has run them, and only when it differs from the last report.
    void report_shown_later()
    {
        if (m_report_pending || !m_settings.shown_handler)
            return;
        m_report_pending = true;
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                if (auto icon = static_cast<std::weak_ptr<Impl>*>(data)->lock())
                    icon->report_shown();
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<Impl>(weak_from_this()), [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
        g_source_attach(source, m_context);
        g_source_unref(source);
    }

    void report_shown()
    {
        m_report_pending = false;
        bool const shown = m_shown.load();
        if (shown == m_reported)
            return;
        m_reported = shown;
        auto self = std::make_unique<std::shared_ptr<Impl>>(shared_from_this());
        m_settings.shown_handler(shown);
        release_later(std::move(self));
    }

    void dispatch_event(TrayIconEvent const& event)
    {
        auto self = std::make_unique<std::shared_ptr<Impl>>(shared_from_this());
        if (m_settings.icon_event_handler) {
            TrayIcon const handle(*self);
            m_settings.icon_event_handler(handle, event);
        }
        release_later(std::move(self));
    }

    void dispatch_menu(std::string const& id)
    {
        auto self = std::make_unique<std::shared_ptr<Impl>>(shared_from_this());
        if (m_settings.menu_handler)
            m_settings.menu_handler(MenuEvent { id });
        release_later(std::move(self));
    }

    // A handler may drop the last handle on the icon; the icon then goes once
    // the D-Bus or menu library has left the callback that reached it.
    void release_later(std::unique_ptr<std::shared_ptr<Impl>> self)
    {
        // Another owner now means the icon outlives this call: one dropped
        // elsewhere meanwhile is taken down through the main context.
        if (self->use_count() > 1)
            return;
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, self.release(),
            [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
        g_source_attach(source, m_context);
        g_source_unref(source);
    }

    Settings m_settings;
    std::mutex m_posted_mutex;
    std::string m_posted_tooltip; // the last text handed to the main thread
    GMainContext* m_context;
    std::thread::id m_home_thread;
    std::unique_ptr<StatusNotifierItem> m_item;
    std::unique_ptr<DbusMenu> m_menu;
    std::unique_ptr<XEmbedIcon> m_xembed;
    bool m_xembed_visible = false;       // main thread, as the rest below
    bool m_item_hosted = false;
    bool m_started = false;
    bool m_report_pending = false;
    bool m_reported = false;             // the last answer the shown handler had
    std::atomic<bool> m_shown { false }; // read from any thread
};

TrayIcon::TrayIcon(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

std::string const& TrayIcon::id() const { return m_impl->id(); }

void TrayIcon::set_tooltip(std::string tooltip) const { m_impl->post_tooltip(std::move(tooltip)); }

bool TrayIcon::shown() const { return m_impl->shown(); }

TrayIconBuilder::TrayIconBuilder(std::string id)
    : m_id(std::move(id))
{
}

TrayIconBuilder& TrayIconBuilder::application_id(std::string id)
{
    m_application_id = std::move(id);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::tooltip(std::string tooltip)
{
    m_tooltip = std::move(tooltip);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::icon(RgbaImage picture)
{
    m_icon = std::move(picture);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::menu(Menu menu)
{
    m_menu = std::move(menu);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool on)
{
    m_show_menu_on_left_click = on;
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuHandler handler)
{
    m_menu_handler = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(TrayIconEventHandler handler)
{
    m_icon_event_handler = std::move(handler);
    return *this;
}

TrayIconBuilder& TrayIconBuilder::on_shown_change(std::function<void(bool)> handler)
{
    m_shown_handler = std::move(handler);
    return *this;
}

std::expected<TrayIcon, TrayError> TrayIconBuilder::build()
{
    if (m_id.empty())
        return std::unexpected(TrayError { "a tray icon needs an id" });
    if (m_icon) {
        auto const& picture = *m_icon;
        bool const fits = picture.width > 0 && picture.height > 0 && picture.width <= INT_MAX / 4
            && picture.height <= INT_MAX / 4
            && picture.rgba.size() == static_cast<std::size_t>(picture.width) * picture.height * 4;
        if (!fits)
            return std::unexpected(TrayError { "tray picture: the pixels do not match its size" });
    }

    std::shared_ptr<TrayIcon::Impl> impl(new TrayIcon::Impl(TrayIcon::Impl::Settings {
        .id = m_id,
        .application_id = m_application_id,
        .tooltip = m_tooltip,
        .picture = m_icon,
        .menu = m_menu,
        .show_menu_on_left_click = m_show_menu_on_left_click,
        .menu_handler = m_menu_handler,
        .icon_event_handler = m_icon_event_handler,
        .shown_handler = m_shown_handler,
    }), TrayIcon::Impl::destroy);
    if (auto started = impl->start(); !started)
        return std::unexpected(started.error());
    return TrayIcon(std::move(impl));
}

std::expected<TrayIcon, TrayError> TrayIconBuilder::build(TrayRegistry& registry)
{
    // The old icon holds the bus objects the new one needs.
    registry.remove(m_id);
    // The registry hears of the icon's changes too, for as long as it lives.
    auto own = m_shown_handler;
    m_shown_handler = [own, watch = std::weak_ptr(registry.m_shown_watch)](bool shown) {
        if (own)
            own(shown);
        auto kept = watch.lock();
        if (!kept)
            return;
        std::function<void()> observer;
        {
            std::lock_guard lock(kept->mutex);
            observer = kept->observer;
        }
        if (observer)
            observer();
    };
    auto icon = build();
    m_shown_handler = std::move(own);
    if (icon)
        registry.add(*icon);
    return icon;
}

}
