#pragma once
// Test side of the D-Bus tests: a private session bus started and ended by the
// test process, main-context pumping with a deadline, and plain calls from a
// second connection that plays the desktop.

#include <chrono>
#include <functional>
#include <string>

#include <gio/gio.h>
#include <sys/types.h>

namespace velmora::testing {

// dbus-daemon --session on its own address, ended (by its pid) with the object.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(PrivateBus const&) = delete;
    PrivateBus& operator=(PrivateBus const&) = delete;

    [[nodiscard]] std::string const& address() const { return m_address; }

private:
    std::string m_folder;
    pid_t m_pid = -1;
    std::string m_address;
};

// How long a wait lasts when the test names no limit, and how long a call may
// wait for its answer. Both only bound a hang: on a loaded machine a round trip
// through the bus daemon can take seconds.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = std::chrono::seconds(60);

// Child setup for programs a test starts: they end when the test process
// does, even when it is killed (a timeout) before it can end them itself.
void end_with_parent(void*);

// A connection of its own to the session bus, as another program has.
[[nodiscard]] GDBusConnection* new_peer_connection();

// Iterates the calling thread's default main context until `done` holds;
// false when `limit` passes first.
[[nodiscard]] bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit = WAIT_LIMIT);

struct CallOutcome {
    GVariant* reply = nullptr; // owned by the caller
    std::string error;
};

// An asynchronous call, pumping the default main context until its answer.
[[nodiscard]] CallOutcome call(GDBusConnection*, char const* destination, char const* path, char const* interface,
    char const* method, GVariant* parameters);

// org.freedesktop.DBus.Properties.Get; the property's value (owned) or null.
[[nodiscard]] GVariant* get_property(GDBusConnection*, char const* destination, char const* path,
    char const* interface, char const* name);

// RequestName / ReleaseName, synchronously (the bus daemon answers them).
[[nodiscard]] bool own_name(GDBusConnection*, char const* name);
void release_name(GDBusConnection*, char const* name);
[[nodiscard]] bool name_has_owner(GDBusConnection*, char const* name);

}
