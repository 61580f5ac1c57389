#pragma once
// Plays org.kde.StatusNotifierWatcher on the test bus, as a desktop's panel
// does, and keeps the services that registered with it. It answers on a
// thread of its own, as another program would, so that the icon may call it
// synchronously.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace velmora::testing {

class FakeWatcher {
public:
    // Whether a host shows the items, as IsStatusNotifierHostRegistered says.
    explicit FakeWatcher(bool host_registered = true);
    ~FakeWatcher();
    FakeWatcher(FakeWatcher const&) = delete;
    FakeWatcher& operator=(FakeWatcher const&) = delete;

    // Services in the order they registered (a service may come twice).
    [[nodiscard]] std::vector<std::string> registered() const;

    // A host registers or goes, announced with the watcher's signal.
    void set_host_registered(bool);

private:
    static void on_method_call(GDBusConnection*, char const* sender, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation*, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, char const* sender, char const*, char const*,
        char const* property, GError**, gpointer self);

    GDBusConnection* m_connection = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    guint m_registration = 0;
    std::atomic<bool> m_host_registered;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_registered;
};

// A panel's host that owns a bus name of its own beside its watcher
// registration, as Plasma's (org.kde.StatusNotifierHost-PID) and waybar's
// do. It leaves the bus with the object, on a connection of its own, and
// tells the watcher nothing, as a panel that ends does.
class FakeHostName {
public:
    explicit FakeHostName(std::string name);
    ~FakeHostName();
    FakeHostName(FakeHostName const&) = delete;
    FakeHostName& operator=(FakeHostName const&) = delete;

    [[nodiscard]] std::string const& name() const { return m_name; }

private:
    std::string m_name;
    GDBusConnection* m_connection = nullptr;
};

}
