/*
 * Runs a dbus-daemon of its own for the tests and offers blocking helpers over GDBus. PrivateBus
 * starts the daemon on a socket in a fresh temporary folder and reads its address, which the test
 * entry point exports as the session bus that new_peer_connection then reaches. call and
 * get_property wait for asynchronous replies in pump_until, while the name helpers ask the bus
 * daemon synchronously.
 */
#include "bus_support.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

namespace {

// A session bus that activates no services, so nothing starts behind the
// test's back and outlives it.
constexpr char const* BUS_CONFIG = R"xml(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

}

// Runs in the child between fork and exec, so the SIGTERM request applies to dbus-daemon and fires
// when its parent goes.
void end_with_parent(void*)
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

PrivateBus::PrivateBus()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    m_folder = pattern;
    std::string const config_path = m_folder + "/bus.conf";
    // The %s in the config becomes the folder, so the daemon's socket lives under it and goes with
    // remove_all in the destructor.
    char* config = g_strdup_printf(BUS_CONFIG, m_folder.c_str());
    if (!g_file_set_contents(config_path.c_str(), config, -1, nullptr))
        std::abort();
    g_free(config);
    std::string const config_option = "--config-file=" + config_path;

    char const* argv[] = { "dbus-daemon", config_option.c_str(), "--nofork", "--print-address=1", nullptr };
    int out = -1;
    GError* error = nullptr;
    GPid pid = 0;
    // DO_NOT_REAP_CHILD keeps the pid valid for the destructor's waitpid; the child's stdout comes
    // back as `out`, where --print-address=1 sends the address.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), end_with_parent, nullptr, &pid,
            nullptr, &out, nullptr, &error)) {
        std::fprintf(stderr, "cannot start dbus-daemon: %s\n", error->message);
        std::abort();
    }
    m_pid = pid;
    std::string line;
    char c = 0;
    // Reading one byte at a time up to the newline blocks until the daemon is listening and
    // consumes nothing past the address line; an empty line means the daemon ended or closed its
    // output first.
    while (::read(out, &c, 1) == 1 && c != '\n')
        line += c;
    ::close(out);
    if (line.empty()) {
        std::fprintf(stderr, "dbus-daemon gave no address\n");
        std::abort();
    }
    m_address = line;
}

PrivateBus::~PrivateBus()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

GDBusConnection* new_peer_connection()
{
    GError* error = nullptr;
    // Reads DBUS_SESSION_BUS_ADDRESS, which the test entry point points at the private bus;
    // MESSAGE_BUS_CONNECTION makes the connection say Hello, so it gets a unique name apart from
    // the shared g_bus_get one. The caller owns the result.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = address
        ? g_dbus_connection_new_for_address_sync(address,
              static_cast<GDBusConnectionFlags>(
                  G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, &error)
        : nullptr;
    g_free(address);
    if (!connection) {
        std::fprintf(stderr, "cannot connect to the test bus: %s\n", error->message);
        std::abort();
    }
    return connection;
}

bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    // Both g_timeout_add and g_main_context_iteration(nullptr) use the global default context.
    // `done` is tested before any iteration, so a condition that already holds returns true
    // without pumping, and the clock is only checked between iterations.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the blocking iteration now and then to look at the clock.
    guint const tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(tick);
    return met;
}

CallOutcome call(GDBusConnection* connection, char const* destination, char const* path, char const* interface,
    char const* method, GVariant* parameters)
{
    struct Pending {
        bool finished = false;
        CallOutcome outcome;
    } pending;
    // `pending` lives in this frame and the callback writes into it, so the function must not
    // return before the callback runs; the pump's limit, twice the call's own timeout, leaves room
    // for GDBus to report a timeout as an error first.
    g_dbus_connection_call(connection, destination, path, interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(WAIT_LIMIT.count()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<Pending*>(data);
            GError* error = nullptr;
            state->outcome.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (error) {
                state->outcome.error = error->message;
                g_error_free(error);
            }
            state->finished = true;
        },
        &pending);
    if (!pump_until([&] { return pending.finished; }, 2 * WAIT_LIMIT))
        std::abort(); // the call's own timeout answers long before this
    return pending.outcome;
}

GVariant* get_property(GDBusConnection* connection, char const* destination, char const* path, char const* interface,
    char const* name)
{
    auto outcome = call(connection, destination, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name));
    if (!outcome.reply)
        return nullptr;
    GVariant* value = nullptr;
    // The reply wraps the value as (v); the extracted inner value is a new reference, so the outer
    // reply can be dropped here.
    g_variant_get(outcome.reply, "(v)", &value);
    g_variant_unref(outcome.reply);
    return value;
}

namespace {

GVariant* call_bus_sync(GDBusConnection* connection, char const* method, GVariant* parameters)
{
    // Errors are discarded, so any failure shows only as a null reply.
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(WAIT_LIMIT.count()),
        nullptr, nullptr);
}

}

bool own_name(GDBusConnection* connection, char const* name)
{
    // Flag 4 is DO_NOT_QUEUE, so a taken name fails at once instead of waiting in line; only reply
    // 1, primary owner, counts, so a name this connection already holds also gives false.
    GVariant* reply = call_bus_sync(connection, "RequestName", g_variant_new("(su)", name, 4u));
    if (!reply)
        return false;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    return outcome == 1;
}

void release_name(GDBusConnection* connection, char const* name)
{
    if (GVariant* reply = call_bus_sync(connection, "ReleaseName", g_variant_new("(s)", name)))
        g_variant_unref(reply);
}

bool name_has_owner(GDBusConnection* connection, char const* name)
{
    GVariant* reply = call_bus_sync(connection, "NameHasOwner", g_variant_new("(s)", name));
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}
