#pragma once
// Plays org.kde.StatusNotifierWatcher on the test bus, as a desktop's panel
// does, and keeps the services that registered with it.

#include <string>
#include <vector>

#include <gio/gio.h>

namespace velmora::testing {

class FakeWatcher {
public:
    FakeWatcher();
    ~FakeWatcher();
    FakeWatcher(FakeWatcher const&) = delete;
    FakeWatcher& operator=(FakeWatcher const&) = delete;

    // Services in the order they registered (a service may come twice).
    [[nodiscard]] std::vector<std::string> const& registered() const { return m_registered; }

private:
    static void on_method_call(GDBusConnection*, char const* sender, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation*, gpointer self);

    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
    std::vector<std::string> m_registered;
};

}
