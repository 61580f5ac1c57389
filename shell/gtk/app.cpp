// Builder::build and App::run for the desktop.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <signal.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "backend.hpp"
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

}

std::expected<App, Error> Builder::build(Context context) &&
{
    catch_session_signals();
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Error { "failed to initialise GTK: cannot open the display" });
    if (context.windows.empty())
        return std::unexpected(Error { "the configuration has no window" });
    g_set_prgname(context.identity.package_name.empty() ? context.identity.product_name.c_str() : context.identity.package_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    auto core = std::make_shared<detail::AppCore>(std::move(m_parts), std::move(context));
    core->set_backend(std::make_unique<gtk::GtkBackend>(*core));
    follow_session_end(core);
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
