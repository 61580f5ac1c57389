// The XEmbed fallback of the tray icon: an Xvfb display with the trayer panel
// (an XEmbed tray, no StatusNotifierWatcher) and a private session bus, all
// started and ended by this process; a test may end the panel and start it again.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/bus_support.hpp"
#include "desktop/test_environment.hpp"
#include "x11_support.hpp"

namespace {

struct ChildOptions {
    bool read_first_line = false; // e.g. the display number Xvfb prints
    bool quiet = false;           // its standard error to /dev/null
};

// A program this process started; ended by its pid.
class Child {
public:
    // The child is spawned without being reaped, so its pid stays valid for the destructor's kill
    // and waitpid. A spawn failure aborts the whole run, because no test can go on without the
    // program.
    explicit Child(std::vector<std::string> argv, ChildOptions options = {})
    {
        bool const read_first_line = options.read_first_line;
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        int out = -1;
        GError* error = nullptr;
        GPid pid = 0;
        // Standard output becomes a pipe only when the first line is wanted; otherwise the child
        // shares this process's output.
        if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | (options.quiet ? G_SPAWN_STDERR_TO_DEV_NULL : 0)), velmora::testing::end_with_parent, nullptr, &pid,
                nullptr, read_first_line ? &out : nullptr, nullptr, &error)) {
            std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), error->message);
            std::abort();
        }
        m_pid = pid;
        if (read_first_line) {
            char c = 0;
            // Reads one byte at a time up to a newline or end of file, so this blocks until the
            // child writes its line. For Xvfb with -displayfd 1 that line is the display number,
            // e.g. "99", which main turns into ":99".
            while (::read(out, &c, 1) == 1 && c != '\n')
                m_first_line += c;
            ::close(out);
        }
    }
    // SIGTERM and then waitpid, so no zombie is left and a panel started again after this only
    // begins once the old one is gone.
    ~Child()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    [[nodiscard]] std::string const& first_line() const { return m_first_line; }

private:
    pid_t m_pid = -1;
    std::string m_first_line;
};

// Empty while a test has stopped the panel; main resets it last, before Xvfb ends.
std::optional<Child> g_panel;

}

namespace velmora::testing {

bool start_panel()
{
    // A panel already running is kept, so a second call only waits for the selection again.
    if (!g_panel) {
        g_panel.emplace(std::vector<std::string> { "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
            "--width", "240", "--heighttype", "pixel", "--height", "32", "--transparent", "false" });
    }
    return wait_for_xembed_tray();
}

bool stop_panel()
{
    // Destroying the Child ends and reaps trayer before the wait for its selection to go.
    g_panel.reset();
    return wait_for_no_xembed_tray();
}

}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests needs no display, bus or panel, so none is started.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    velmora::testing::DesktopTestEnvironment environment;
    // The bus and the environment are declared outside the inner scope, so GTK, trayer and Xvfb
    // end before them.
    velmora::testing::PrivateBus bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    int status = 1;
    {
        Child xvfb({ "Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp" },
            { .read_first_line = true, .quiet = true });
        std::string const display = ":" + xvfb.first_line();
        ::setenv("DISPLAY", display.c_str(), 1);
        // Set before gtk_init_check, this name becomes the WM_CLASS name of the test's windows,
        // which own_viewable_windows searches for.
        g_set_prgname(velmora::testing::TEST_PROGRAM_NAME);
        if (!gtk_init_check(&argc, &argv)) {
            std::fprintf(stderr, "no display at %s\n", display.c_str());
            return 1;
        }
        if (!velmora::testing::start_panel()) {
            std::fprintf(stderr, "trayer never took the tray selection\n");
            return 1;
        }
        status = RUN_ALL_TESTS();

        // Without this, the shared session connection would end the process once the private bus
        // goes away at the end of main.
        if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(shared, FALSE);
            g_object_unref(shared);
        }
        // Closed while Xvfb still runs; then the panel ends, and Xvfb with the scope.
        gdk_display_close(gdk_display_get_default());
        g_panel.reset();
    }
    return status;
}
