// Builder::build and App::run for the desktop.

#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "backend.hpp"
#include "shell/app.hpp"
#include "shell/log.hpp"

namespace shell {

std::expected<App, Error> Builder::build(Context context) &&
{
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Error { "failed to initialise GTK: cannot open the display" });
    if (context.windows.empty())
        return std::unexpected(Error { "the configuration has no window" });
    g_set_prgname(context.identity.package_name.empty() ? context.identity.product_name.c_str() : context.identity.package_name.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    auto core = std::make_shared<detail::AppCore>(std::move(m_parts), std::move(context));
    core->set_backend(std::make_unique<gtk::GtkBackend>(*core));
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
