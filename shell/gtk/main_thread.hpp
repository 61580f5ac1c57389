#pragma once
// Hopping onto the GLib main context (the GTK thread).

#include <functional>

#include <glib.h>

namespace shell::gtk {

// Runs `fn` on the default main context: at once when called there, else queued.
inline void invoke_on_main(std::function<void()> fn)
{
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Queues `fn` on the default main context, also when called there.
inline void post_to_main(std::function<void()> fn)
{
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}
