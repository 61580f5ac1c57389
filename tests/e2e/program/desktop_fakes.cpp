// The desktop around the program in its end-to-end run: a panel's
// StatusNotifierWatcher and a notification service on the session bus, with
// what reaches them printed one line at a time for the test script:
//   ready
//   registered<TAB>service
//   notify<TAB>app name<TAB>summary<TAB>body
//   synced                 after a line on standard input, once all that
//                          reached them before it is printed
// Ends on SIGTERM or SIGINT.

#include <cstdio>
#include <csignal>

#include <glib-unix.h>
#include <unistd.h>

#include "desktop/fake_notification_server.hpp"
#include "desktop/fake_watcher.hpp"

namespace {

struct Reporter {
    velmora::testing::FakeWatcher const& watcher;
    velmora::testing::FakeNotificationServer const& server;
    size_t registrations = 0;
    size_t notices = 0;

    void report()
    {
        auto const& registered = watcher.registered();
        for (; registrations < registered.size(); ++registrations)
            std::printf("registered\t%s\n", registered[registrations].c_str());
        auto const received = server.received();
        for (; notices < received.size(); ++notices) {
            auto const& notice = received[notices];
            std::printf("notify\t%s\t%s\t%s\n", notice.app_name.c_str(), notice.summary.c_str(), notice.body.c_str());
        }
        std::fflush(stdout);
    }
};

}

int main()
{
    velmora::testing::FakeNotificationServer server;
    velmora::testing::FakeWatcher watcher;
    Reporter reporter { watcher, server };
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_timeout_add(20, [](gpointer data) -> gboolean {
        static_cast<Reporter*>(data)->report();
        return G_SOURCE_CONTINUE;
    }, &reporter);
    // A notice is kept before its sender gets the answer, so a sender that has its
    // answer finds the notice printed before the next "synced".
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), [](int fd, GIOCondition, gpointer data) -> gboolean {
        char buffer[256];
        auto n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return G_SOURCE_REMOVE;
        auto* sink = static_cast<Reporter*>(data);
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n')
                continue;
            sink->report();
            std::printf("synced\n");
            std::fflush(stdout);
        }
        return G_SOURCE_CONTINUE;
    }, &reporter);

    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
