// Builder::build and App::run for the desktop.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <signal.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "backend.hpp"
#include "glib_log.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"

namespace shell {

namespace {

// The desktop ends a session with a signal: SIGTERM at logout or shutdown, SIGHUP
// when the terminal closes, SIGINT for Ctrl-C. Each asks the application to exit
// with code 0, as the program's own quit does, so the run-event callback sees the
// exit request. GLib turns a signal into a source of the main loop: the request is
// made on the main thread between two events, never inside a handler or a save.
struct SessionEnd {
    std::weak_ptr<detail::AppCore> core;
    bool asked = false; // a signal served before the application existed
};

SessionEnd& session_end()
{
    static SessionEnd state;
    return state;
}

gboolean on_session_signal(gpointer)
{
    auto& state = session_end();
    if (auto core = state.core.lock())
        core->exit_async(0);
    else
        state.asked = true;
    // Kept: a second signal on the way out finds the exit already under way.
    return G_SOURCE_CONTINUE;
}

void catch_session_signals()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int signum : { SIGTERM, SIGHUP, SIGINT }) {
        // One that is ignored from the start stays ignored, as nohup and a shell's
        // background jobs ask.
        struct sigaction current {};
        if (sigaction(signum, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        g_unix_signal_add(signum, on_session_signal, nullptr);
    }
}

// A signal that comes during start-up is held until the main loop serves it: the
// application ends once it is up, through the same exit request, never half-way.
void follow_session_end(std::shared_ptr<detail::AppCore> const& core)
{
    auto& state = session_end();
    state.core = core;
    if (state.asked)
        core->exit_async(0);
}

// A display that goes away ends the process at once, with status 1, from inside
// the call that found the loss: on X11 Xlib calls its I/O error handler, and GDK's,
// set when its first X display opened, exits (some desktops end the X server at
// logout before their SIGTERM reaches the programs); on Wayland GDK logs that its
// connection broke and calls _exit(1) (GNOME's compositor may go first at logout,
// and a compositor that crashes takes its clients' connections with it). Ours
// raises DisplayLost first, so that the program saves what it must. It runs on the
// thread that found the loss (the main thread: the process's one display connection
// is GDK's), with whatever that thread holds: it tells the core directly, never the
// loop, and calls nothing of X, Wayland or GTK. Then GDK ends the process as before.
struct DisplayLoss {
    std::weak_ptr<detail::AppCore> core;
    std::string display_name;
    XIOErrorHandler gdk_handler = nullptr;
    std::once_flag told;
};

DisplayLoss& display_loss()
{
    static DisplayLoss state;
    return state;
}

// Raised once: another thread that finds the loss meanwhile waits for the first,
// and a record GLib's log is given while the program saves returns at once.
void tell_display_lost()
{
    static thread_local bool telling = false;
    if (telling)
        return;
    telling = true;
    auto& state = display_loss();
    std::call_once(state.told, [&state] {
        // The save comes first: a standard output that no longer drains (a terminal
        // that went with the session) would hold up the log line, not the save.
        if (auto core = state.core.lock())
            core->display_lost();
        // GDK's own message goes to GLib's log at a level the program does not show.
        log::warn("shell", "lost the connection to the display {}: the program ends", state.display_name);
    });
    std::fflush(nullptr);
    telling = false;
}

int on_x_display_lost(Display* display)
{
    tell_display_lost();
    if (auto gdk_handler = display_loss().gdk_handler)
        gdk_handler(display);
    std::_Exit(1);
}

void on_glib_record(std::string_view domain, GLogLevelFlags, std::string_view message)
{
    if (gtk::gdk_lost_its_display(domain, message))
        tell_display_lost();
}

void follow_display(std::shared_ptr<detail::AppCore> const& core)
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    auto& state = display_loss();
    char const* name = gdk_display_get_name(display);
    state.display_name = name ? name : "";
    if (GDK_IS_X11_DISPLAY(display)) {
        if (auto previous = XSetIOErrorHandler(on_x_display_lost); previous != on_x_display_lost)
            state.gdk_handler = previous;
    }
    state.core = core;
    gtk::watch_glib_records(on_glib_record);
}

// In a Wayland session the program is a Wayland client, also where XWayland runs
// beside the compositor: the compositor scales an X11 window up under a fractional
// scale, and it looks soft, where a Wayland window is drawn at the next whole scale
// and scaled down. Whether the compositor shows the window is learnt from its frames
// there (FrameSight). Without a Wayland compositor it is an X11 client. GDK_BACKEND
// still chooses when set.
void prefer_wayland()
{
    gdk_set_allowed_backends("wayland,x11,*");
}

}

std::expected<App, Error> Builder::build(Context context) &&
{
    catch_session_signals();
    prefer_wayland();
    // Before GTK starts, so that it has the writer from its first record on.
    gtk::install_glib_writer();
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Error { "failed to initialise GTK: cannot open the display" });
    if (context.windows.empty())
        return std::unexpected(Error { "the configuration has no window" });
    g_set_prgname(context.identity.package_name.empty() ? context.identity.product_name.c_str() : context.identity.package_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    auto core = std::make_shared<detail::AppCore>(std::move(m_parts), std::move(context));
    core->set_backend(std::make_unique<gtk::GtkBackend>(*core));
    follow_session_end(core);
    follow_display(core);
    return App(core);
}

void App::run(RunEventCallback callback)
{
    m_core->set_run_callback(std::move(callback));
    auto& backend = static_cast<gtk::GtkBackend&>(m_core->backend());
    backend.create_windows();
    if (auto started = m_core->start(); !started) {
        std::fprintf(stderr, "error while running application: %s\n", started.error().message.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    backend.show_initial_windows();
    RunEvent ready { RunEvent::Kind::Ready, std::nullopt };
    m_core->run_event(ready);
    int code = backend.run_loop();
    std::fflush(nullptr);
    // Workers may still be inside a blocking job; ending the process must not wait
    // for them nor run destructors under their feet.
    std::_Exit(code);
}

}
