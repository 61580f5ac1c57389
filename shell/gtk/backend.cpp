#include "backend.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <signal.h>

#include <fmt/format.h>
#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include "main_thread.hpp"
#include "shell/log.hpp"

namespace shell::gtk {

namespace {

constexpr char const* CHANNEL = "__shell_ipc__";

bool automation_requested()
{
    char const* value = std::getenv("VELMORA_AUTOMATION");
    return value && std::strcmp(value, "1") == 0;
}

void disable_hidden_page_throttling(WebKitSettings* settings)
{
    // Pushed events keep arriving in the tray; the page's own timers must keep their pace.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::strcmp(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* backend = static_cast<GtkBackend*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    char const* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && backend->navigation_allowed(uri))
        return FALSE;
    // Foreign content never enters the view, in the top frame or any other; new
    // windows are never opened (external links go to the browser through the links plug-in).
    log::warn("shell", "navigation refused: {}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit starts its web process (when a page is loaded into a view that has none) and its
// network process through GLib, which sets SIGHUP, SIGINT and SIGTERM back to their
// defaults in them, SIGHUP kept ignored under nohup included. A closed terminal, Ctrl-C or
// a SIGTERM to the process group would end them under the program, and one ended before
// it reported back to WebKit makes WebKit abort the program. The signal mask passes to
// them, and they never unblock those signals: started while the signals are blocked, they
// leave the session's signals to the program and end with it. Nothing is lost meanwhile:
// a signal that comes is held for this thread or taken by another.
class SessionSignalsHeld {
public:
    SessionSignalsHeld()
    {
        sigset_t session;
        sigemptyset(&session);
        for (int signum : { SIGHUP, SIGINT, SIGTERM })
            sigaddset(&session, signum);
        pthread_sigmask(SIG_BLOCK, &session, &m_before);
    }
    ~SessionSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    SessionSignalsHeld(SessionSignalsHeld const&) = delete;
    SessionSignalsHeld& operator=(SessionSignalsHeld const&) = delete;

private:
    sigset_t m_before;
};

void load_page(WebKitWebView* view, std::string const& url)
{
    SessionSignalsHeld held;
    webkit_web_view_load_uri(view, url.c_str());
}

struct MessageTarget {
    GtkBackend* backend;
    std::string label;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* target = static_cast<MessageTarget*>(data);
    auto* window = target->backend->find(target->label);
    if (!window) {
        webkit_script_message_reply_return_error_message(reply, "the window is gone");
        return TRUE;
    }
    target->backend->on_message(*window, value, reply);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* target = static_cast<MessageTarget*>(data);
    // TRUE keeps the window: the hook prevented the close.
    return target->backend->core().close_requested(target->label) ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data)
{
    auto* target = static_cast<MessageTarget*>(data);
    target->backend->on_destroyed(target->label);
}

void on_view_close(WebKitWebView*, gpointer data)
{
    auto* target = static_cast<MessageTarget*>(data);
    if (auto* w = target->backend->find(target->label))
        gtk_widget_destroy(w->window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // A new document: the listeners of the one before are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* target = static_cast<MessageTarget*>(data);
        target->backend->core().forget_window(target->label);
    }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* target = static_cast<MessageTarget*>(data);
    target->backend->on_web_process_ended(target->label, reason);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* target = static_cast<MessageTarget*>(data);
    target->backend->core().window_event(target->label, WindowEvent::Kind::Focused);
    return FALSE;
}

// Wayland takes a request to minimize only from a window that is mapped: one
// iconified before it is shown comes up shown, with the focus. So such a window is
// minimized as it maps, before the compositor gives it the focus.
gboolean iconify_as_mapped(GtkWidget* window, GdkEvent*, gpointer)
{
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(iconify_as_mapped), nullptr);
    gtk_window_iconify(GTK_WINDOW(window));
    return FALSE;
}

void iconify_once_mapped(GtkWidget* window)
{
    if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window)) || gtk_widget_get_mapped(window))
        return;
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(iconify_as_mapped), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(iconify_as_mapped), nullptr);
}

// A window restored before it mapped comes up as asked last.
void forget_iconify_once_mapped(GtkWidget* window)
{
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(iconify_as_mapped), nullptr);
}

// On X11 the window manager says when it minimizes a window. On Wayland nothing does
// (the window's frames tell instead, see FrameSight).
gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer data)
{
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) {
        auto* target = static_cast<MessageTarget*>(data);
        target->backend->on_out_of_sight(target->label, (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    return FALSE;
}

// Whether the window manager holds the window minimized: IconicState in WM_STATE. A
// window manager that minimizes nothing leaves it NormalState, and without one there
// is no WM_STATE at all.
bool iconic_by_window_manager(GtkWidget* window)
{
    GdkWindow* own = gtk_widget_get_window(window);
    if (!own || !GDK_IS_X11_WINDOW(own))
        return false;
    GdkDisplay* display = gdk_window_get_display(own);
    Atom const wm_state = gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE");
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    int const status = XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(own), wm_state, 0, 2, False,
        wm_state, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    constexpr long ICONIC_STATE = 3;
    bool const iconic = status == Success && data && type == wm_state && format == 32 && count >= 1
        && reinterpret_cast<long const*>(data)[0] == ICONIC_STATE;
    if (data)
        XFree(data);
    return iconic;
}

struct WindowTimer {
    GtkBackend* backend;
    std::string label;
};

constexpr guint MINIMIZE_CHECK_MS = 100;

gboolean check_minimize_watch(gpointer data)
{
    auto* timer = static_cast<WindowTimer*>(data);
    timer->backend->check_minimize(timer->label);
    // check_minimize removes this source once the watch is over.
    return G_SOURCE_CONTINUE;
}

// What the X server fills a window with where GTK has not drawn yet (at the map, when it
// grows): black at first, until GTK copies the window's CSS background there, some frames
// after the map. GDK deprecated setting it because GTK draws every background itself, but
// that draw comes later. The window must be realized.
void on_window_realized(GtkWidget* window, gpointer colour)
{
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), static_cast<GdkRGBA const*>(colour));
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Until its page paints, the web view draws nothing and the window shows its own background:
// the theme's, light under Adwaita, for a fraction of a second and for seconds on a busy
// machine. The window takes the page's background colour instead, in GTK's drawing (on X11
// and on Wayland alike) and, on X11, in what the X server shows before GTK's first draw.
void paint_window_background(GtkWidget* window, GdkRGBA const& colour)
{
    std::unique_ptr<gchar, decltype(&g_free)> text(gdk_rgba_to_string(&colour), g_free);
    auto rule = fmt::format("window {{ background-color: {}; background-image: none; }}", text.get());
    GtkCssProvider* css = gtk_css_provider_new();
    GError* error = nullptr;
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, &error)) {
        // The window's own style context: the view and any other child keep the theme's.
        gtk_style_context_add_provider(
            gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    } else {
        log::warn("shell", "the window's background {} was refused: {}", text.get(), error->message);
        g_clear_error(&error);
    }
    g_object_unref(css);
    g_signal_connect_data(window, "realize", G_CALLBACK(on_window_realized), new GdkRGBA(colour),
        [](gpointer data, GClosure*) { delete static_cast<GdkRGBA*>(data); }, G_CONNECT_AFTER);
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data)
{
    return static_cast<GtkBackend*>(data)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* backend = static_cast<GtkBackend*>(data);
    auto const& identity = backend->core().context().identity;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), backend);
}

}

namespace {

// "es_ES.UTF-8" -> "es-ES"; the interface's own language when the environment names none.
std::string page_language()
{
    for (auto const* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        char const* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale = value;
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale.empty() || locale == "C" || locale == "POSIX")
            break;
        for (auto& c : locale) {
            if (c == '_')
                c = '-';
        }
        return locale;
    }
    return "es-ES";
}

// The page is small and lives as long as the program, mostly in the tray, woken
// by a pushed reading every few seconds. What WebKit does on its own in that time
// would be most of what the program spends there:
// - its periodic memory checks (the system's memory every 5 s in this process, the
//   page's own footprint from /proc/self/smaps every 30 s in the web process): the
//   page's check runs every ten minutes instead, the system watch is off;
// - the optimising JavaScript tiers, which recompile the page's code after each
//   reading for work that takes a few milliseconds (the baseline JIT stays).
// Either is left as it is when the environment already sets it.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* website_data)
{
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    g_setenv("JSC_useDFGJIT", "false", FALSE);
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, 600);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory,
        "website-data-manager", website_data, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(website_data);
    return context;
}

// Left to itself WebKit keeps its files (HSTS list, storage, media keys, caches)
// in folders named after the program's name. They go under the program's own
// folders instead: the data in a folder of its own beside the settings and the
// history, the cache in the program's cache folder. Both are made here so that
// they are private to the user. When either cannot be had, WebKit keeps nothing
// on disk: the page stores nothing of its own.
WebKitWebsiteDataManager* new_website_data(shell::AppHandle const& app)
{
    auto data = app.app_data_dir();
    auto cache = app.app_cache_dir();
    if (data && cache) {
        auto data_dir = (*data / "webkit").string();
        auto cache_dir = cache->string();
        if (g_mkdir_with_parents(data_dir.c_str(), 0700) == 0 && g_mkdir_with_parents(cache_dir.c_str(), 0700) == 0)
            return webkit_website_data_manager_new(
                "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        log::warn("shell", "cannot create {} or {}: web data kept in memory only", data_dir, cache_dir);
    } else {
        log::warn("shell", "no folder for web data: kept in memory only ({})", (data ? cache : data).error().message);
    }
    return webkit_website_data_manager_new_ephemeral();
}

}

GtkBackend::GtkBackend(detail::AppCore& core)
    : m_core(core)
    , m_main_thread(std::this_thread::get_id())
    , m_automation(automation_requested())
{
    m_web_context = new_web_context(new_website_data(m_core.handle()));
    {
        // The page reaches nothing outside the program (the navigation policy sees to it), so
        // it needs no proxy. Telling the network process so starts it, here, under the block,
        // rather than later on WebKit's own.
        SessionSignalsHeld held;
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_context_get_website_data_manager(m_web_context), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    }
    // Under the C locale WebKit reports the language "C", which the page's
    // Intl formatters refuse: give the page a real language tag.
    auto language = page_language();
    const gchar* languages[] = { language.c_str(), nullptr };
    webkit_web_context_set_preferred_languages(m_web_context, languages);
    register_asset_scheme(m_web_context, m_core);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

GtkBackend::~GtkBackend()
{
    if (m_web_context)
        g_object_unref(m_web_context);
}

void GtkBackend::run_on_main(std::function<void()> fn) { invoke_on_main(std::move(fn)); }
void GtkBackend::post_to_main(std::function<void()> fn) { gtk::post_to_main(std::move(fn)); }

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

WebWindow* GtkBackend::find(std::string const& label)
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkBackend::main_view() const
{
    auto it = m_windows.find("main");
    if (it != m_windows.end())
        return it->second->view;
    return m_windows.empty() ? nullptr : m_windows.begin()->second->view;
}

std::string GtkBackend::start_url(WindowConfig const& config) const
{
    if (m_core.context().dev_url)
        return *m_core.context().dev_url;
    auto path = config.url;
    if (!path.starts_with('/'))
        path.insert(path.begin(), '/');
    return fmt::format("{}://localhost{}", m_core.context().scheme, path);
}

bool GtkBackend::navigation_allowed(std::string const& uri) const
{
    auto const& context = m_core.context();
    if (uri.starts_with(context.scheme + "://localhost/") || uri == context.scheme + "://localhost")
        return true;
    if (uri == "about:blank" || uri == "about:srcdoc")
        return true;
    if (context.dev_url) {
        auto base = *context.dev_url;
        if (!base.ends_with('/'))
            base += '/';
        return uri == *context.dev_url || uri.starts_with(base);
    }
    return false;
}

Origin GtkBackend::origin_of(WebKitWebView* view) const
{
    char const* uri = webkit_web_view_get_uri(view);
    return uri && navigation_allowed(uri) && std::strncmp(uri, "about:", 6) != 0 ? Origin::Local : Origin::Remote;
}

void GtkBackend::create_window(WindowConfig const& config)
{
    auto entry = std::make_unique<WebWindow>();
    entry->label = config.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = window;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints {};
    int mask = 0;
    if (config.min_width || config.min_height) {
        hints.min_width = config.min_width.value_or(0);
        hints.min_height = config.min_height.value_or(0);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        hints.max_width = config.max_width.value_or(G_MAXINT16);
        hints.max_height = config.max_height.value_or(G_MAXINT16);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask)
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
    if (config.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus);
    auto const& icon = m_core.context().default_icon;
    if (!icon.rgba.empty()) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
            icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }
    GdkRGBA const background { config.background.red / 255.0, config.background.green / 255.0,
        config.background.blue / 255.0, config.background.alpha / 255.0 };
    paint_window_background(window, background);
    if (config.maximized)
        gtk_window_maximize(GTK_WINDOW(window));
    if (config.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(window));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* target = new MessageTarget { this, config.label };
    g_signal_connect_data(content, fmt::format("script-message-with-reply-received::{}", CHANNEL).c_str(),
        G_CALLBACK(on_script_message), target, [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
        GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);
    auto scripts = m_core.page_scripts();
    WebKitUserScript* script = webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "user-content-manager", content,
        "is-controlled-by-automation", m_automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    entry->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    disable_hidden_page_throttling(settings);
    webkit_web_view_set_background_color(view, &background);

    auto* own = new MessageTarget { this, config.label };
    auto free_target = [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); };
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), own);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), own);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), own);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), own);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), own);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), own);
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), own, free_target, GConnectFlags(0));

    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) {
        entry->sight = std::make_unique<FrameSight>(
            window, [this, label = config.label](bool in_sight) { on_out_of_sight(label, !in_sight); });
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    entry->start_url = start_url(config);
    load_page(view, entry->start_url);
    m_initial_visible[config.label] = config.visible;
    std::lock_guard lock(m_windows_mutex);
    m_windows.emplace(config.label, std::move(entry));
}

void GtkBackend::set_visible(WebWindow& window, bool visible)
{
    std::lock_guard lock(m_windows_mutex);
    window.visible = visible;
}

void GtkBackend::create_windows()
{
    for (auto const& config : m_core.context().windows)
        create_window(config);
}

void GtkBackend::show_initial_windows()
{
    m_initial = false;
    for (auto& [label, window] : m_windows) {
        if (m_initial_visible[label]) {
            gtk_widget_show(window->window);
            set_visible(*window, true);
            m_core.window_shown(label);
        }
    }
}

std::expected<void, Error> GtkBackend::window_op(std::string const& label, detail::WindowOp op)
{
    auto* w = find(label);
    if (!w)
        return std::unexpected(Error { fmt::format("window not found: {}", label) });
    auto* window = GTK_WINDOW(w->window);
    // The program has placed the window itself meanwhile.
    if (op != detail::WindowOp::Minimize && op != detail::WindowOp::Close)
        end_minimize_watch(*w);
    switch (op) {
    case detail::WindowOp::Show:
        if (m_initial)
            m_initial_visible[label] = true;
        else
            gtk_widget_show(w->window);
        set_visible(*w, true);
        if (!m_initial)
            m_core.window_shown(label);
        break;
    case detail::WindowOp::Hide:
        // During setup the window has not been shown yet: it simply stays hidden.
        if (m_initial)
            m_initial_visible[label] = false;
        else
            gtk_widget_hide(w->window);
        set_visible(*w, false);
        break;
    case detail::WindowOp::Unminimize:
        forget_iconify_once_mapped(w->window);
        gtk_window_deiconify(window);
        break;
    case detail::WindowOp::Minimize:
        // Before the first show GTK keeps the request and maps the window iconified.
        gtk_window_iconify(window);
        iconify_once_mapped(w->window);
        // A hidden window, too, is mapped iconified (its initial state asks the
        // window manager for that): into the taskbar, without the focus. Its page
        // catches up when it is restored.
        if (!m_initial && !w->visible) {
            gtk_widget_show(w->window);
            set_visible(*w, true);
        }
        break;
    case detail::WindowOp::SetFocus:
        forget_iconify_once_mapped(w->window);
        // Presenting a hidden window shows it.
        gtk_window_present(window);
        if (!m_initial && !w->visible) {
            set_visible(*w, true);
            m_core.window_shown(label);
        }
        break;
    case detail::WindowOp::Close:
        if (m_core.close_requested(label))
            gtk_widget_destroy(w->window);
        break;
    }
    return {};
}

bool GtkBackend::window_exists(std::string const& label) const
{
    std::lock_guard lock(m_windows_mutex);
    return m_windows.contains(label);
}

bool GtkBackend::window_visible(std::string const& label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    return it != m_windows.end() && it->second->visible;
}

bool GtkBackend::window_out_of_sight(std::string const& label) const
{
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    return it != m_windows.end() && it->second->out_of_sight;
}

void GtkBackend::on_out_of_sight(std::string const& label, bool out_of_sight)
{
    auto* w = find(label);
    if (!w || w->out_of_sight == out_of_sight)
        return;
    {
        std::lock_guard lock(m_windows_mutex);
        w->out_of_sight = out_of_sight;
    }
    // Back in sight: the page catches up with what was held meanwhile.
    if (!out_of_sight)
        m_core.window_shown(label);
}

void GtkBackend::watch_minimize(std::string const& label, std::function<void()> left_in_sight)
{
    auto* w = find(label);
    if (!w)
        return;
    end_minimize_watch(*w);
    w->left_in_sight = std::move(left_in_sight);
    w->watch_until = std::chrono::steady_clock::now() + MINIMIZE_WAIT;
    // A compositor that goes on drawing the window goes on answering its frames.
    if (w->sight)
        w->sight->probe_for(MINIMIZE_WAIT);
    w->minimize_watch = g_timeout_add_full(G_PRIORITY_DEFAULT, MINIMIZE_CHECK_MS, check_minimize_watch,
        new WindowTimer { this, label }, [](gpointer data) { delete static_cast<WindowTimer*>(data); });
}

void GtkBackend::check_minimize(std::string const& label)
{
    auto* w = find(label);
    if (!w || !w->minimize_watch)
        return;
    bool const left = w->sight ? !w->sight->in_sight() : iconic_by_window_manager(w->window);
    if (left || !w->visible) {
        end_minimize_watch(*w);
        return;
    }
    if (std::chrono::steady_clock::now() < w->watch_until)
        return;
    // Still in sight: on Wayland only while the compositor has drawn it lately.
    bool const in_sight = !w->sight || w->sight->drawn_lately();
    auto left_in_sight = std::move(w->left_in_sight);
    end_minimize_watch(*w);
    if (in_sight && left_in_sight)
        left_in_sight();
}

void GtkBackend::end_minimize_watch(WebWindow& window)
{
    if (window.minimize_watch)
        g_source_remove(window.minimize_watch);
    window.minimize_watch = 0;
    window.left_in_sight = nullptr;
}

void GtkBackend::push_event(std::string const& window, std::string const& script)
{
    auto* w = find(window);
    if (!w)
        return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        nullptr, nullptr);
    // A page whose look does not change with the event draws nothing: the window's
    // frames must go on telling whether the compositor still shows it.
    if (w->sight)
        w->sight->probe();
}

void GtkBackend::quit_loop(int code)
{
    m_exit_code = code;
    m_quit = true;
    // An exit asked for during setup comes before the loop runs.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

int GtkBackend::run_loop()
{
    if (!m_quit)
        gtk_main();
    return m_exit_code;
}

void GtkBackend::on_destroyed(std::string const& label)
{
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    if (it->second->reload_source)
        g_source_remove(it->second->reload_source);
    end_minimize_watch(*it->second);
    std::unique_ptr<WebWindow> entry;
    {
        std::lock_guard lock(m_windows_mutex);
        entry = std::move(it->second);
        m_windows.erase(it);
    }
    m_core.forget_window(label);
    m_core.window_event(label, WindowEvent::Kind::Destroyed);
    if (m_windows.empty())
        m_core.request_exit(std::nullopt);
}

namespace {

char const* termination_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "the program ended it";
    }
    return "for an unknown reason";
}

struct Reload {
    GtkBackend* backend;
    std::string label;
};

gboolean reload_page(gpointer data)
{
    auto* reload = static_cast<Reload*>(data);
    if (auto* w = reload->backend->find(reload->label)) {
        w->reload_source = 0;
        load_page(w->view, w->start_url);
    }
    return G_SOURCE_REMOVE;
}

}

// Whatever ended the web process (a crash, the kernel's OOM killer, the SIGHUP of a
// closed terminal), the window would stay blank and deaf: the page is loaded again,
// in a fresh web process, as at start. The program's own state is not touched.
void GtkBackend::on_web_process_ended(std::string const& label, WebKitWebProcessTerminationReason reason)
{
    auto* w = find(label);
    if (!w)
        return;
    // The page's listeners went with it; nothing is pushed to a dead page.
    m_core.forget_window(label);
    auto delay = w->restarts.delay_after_end(detail::PageRestarts::Clock::now());
    if (delay.count() == 0)
        log::warn("shell", "the web process of window \"{}\" ended ({}): loading the page again", label, termination_text(reason));
    else
        log::warn("shell", "the web process of window \"{}\" ended ({}) again soon after a restart: loading the page again in {} s",
            label, termination_text(reason), delay.count());
    // After the signal's own handling is done, never inside it.
    w->reload_source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count() * 1000), reload_page,
        new Reload { this, label }, [](gpointer data) { delete static_cast<Reload*>(data); });
}

void GtkBackend::on_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "malformed message");
        return;
    }
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    Responder responder([js, reply](bool ok, std::string answer) {
        auto body = detail::AppCore::answer_envelope(ok, answer);
        invoke_on_main([js, reply, body = std::move(body)] {
            JSCValue* result = jsc_value_new_string(js, body.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
    char* text = jsc_value_to_string(value);
    m_core.receive(text, window.label, origin_of(window.view), std::move(responder));
    g_free(text);
}

}
