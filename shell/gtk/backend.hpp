#pragma once
// The desktop implementation: GTK windows, each with one WebKit web view that
// shows the embedded assets under the program's own scheme.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../core/app_core.hpp"
#include "../core/page_restarts.hpp"
#include "sight.hpp"

namespace shell::gtk {

struct WebWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool visible = false;      // shown (mapped), in sight or not
    bool out_of_sight = false; // minimized as GDK last reported it on X11; not drawn on Wayland
    std::unique_ptr<FrameSight> sight; // on Wayland
    std::string start_url;
    detail::PageRestarts restarts;
    guint reload_source = 0; // a load of the page again that waits its turn
    // A minimize that is watched: what runs when the window stays in sight.
    guint minimize_watch = 0;
    std::function<void()> left_in_sight;
    std::chrono::steady_clock::time_point watch_until {};
};

class GtkBackend final : public detail::Backend {
public:
    explicit GtkBackend(detail::AppCore&);
    ~GtkBackend() override;

    void run_on_main(std::function<void()>) override;
    void post_to_main(std::function<void()>) override;
    bool on_main_thread() const override;
    std::expected<void, Error> window_op(std::string const& label, detail::WindowOp) override;
    bool window_exists(std::string const& label) const override;
    bool window_visible(std::string const& label) const override;
    bool window_out_of_sight(std::string const& label) const override;
    void watch_minimize(std::string const& label, std::function<void()> left_in_sight) override;
    void push_event(std::string const& window, std::string const& script) override;
    void quit_loop(int code) override;

    // Creates every window of the configuration, not yet shown.
    void create_windows();
    // Shows the windows that are still meant to be visible after setup.
    void show_initial_windows();
    int run_loop();

    // Called by the signal handlers.
    bool navigation_allowed(std::string const& uri) const;
    Origin origin_of(WebKitWebView*) const;
    void on_message(WebWindow&, JSCValue*, WebKitScriptMessageReply*);
    void on_destroyed(std::string const& label);
    // X11's iconified state, and on Wayland whether the compositor draws the window.
    void on_out_of_sight(std::string const& label, bool out_of_sight);
    // Main thread: the watched minimize's time is up, or its window left the screen.
    void check_minimize(std::string const& label);
    void on_web_process_ended(std::string const& label, WebKitWebProcessTerminationReason);
    detail::AppCore& core() { return m_core; }
    WebKitWebView* main_view() const;
    WebWindow* find(std::string const& label);

private:
    void create_window(WindowConfig const&);
    void set_visible(WebWindow&, bool);
    void end_minimize_watch(WebWindow&);
    std::string start_url(WindowConfig const&) const;

    detail::AppCore& m_core;
    std::thread::id m_main_thread;
    WebKitWebContext* m_web_context = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>> m_windows; // changed on the main thread only
    mutable std::mutex m_windows_mutex;                           // for the readers on other threads
    bool m_initial = true; // before the windows are first shown
    std::map<std::string, bool> m_initial_visible;
    int m_exit_code = 0;
    bool m_quit = false;
    bool m_automation = false;
};

// Serves the embedded assets for "scheme://localhost/…" requests.
void register_asset_scheme(WebKitWebContext*, detail::AppCore&);

}
