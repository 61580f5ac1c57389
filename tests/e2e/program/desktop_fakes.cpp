// The desktop around the program in its end-to-end run: a panel's
// StatusNotifierWatcher and a notification service on the session bus, with
// what reaches them printed one line at a time for the test script:
//   ready
//   registered<TAB>service
//   notify<TAB>app name<TAB>summary<TAB>body<TAB>icon name<TAB>picture
//                          the picture (the image-data hint) as "WxH SHA-256 of
//                          its pixels", or empty when the notice has none
//   synced                 after a line on standard input, once all that
//                          reached them before it is printed
// A line on standard input may ask for a change of the panel first:
//   host on | host off     its host registers or goes
//   watcher on | watcher off
//                          the watcher comes onto the bus (its host registered)
//                          or leaves it
// Started with --no-host, the watcher reports no host until one registers.
// Ends on SIGTERM or SIGINT.

#include <cstdio>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include <glib-unix.h>
#include <unistd.h>

#include "desktop/fake_notification_server.hpp"
#include "desktop/fake_watcher.hpp"

namespace {

struct Desktop {
    velmora::testing::FakeNotificationServer const& server;
    std::optional<velmora::testing::FakeWatcher> watcher;
    size_t registrations = 0;
    size_t notices = 0;
    std::string line; // a command not yet ended by its newline

    void report()
    {
        if (watcher) {
            auto const& registered = watcher->registered();
            for (; registrations < registered.size(); ++registrations)
                std::printf("registered\t%s\n", registered[registrations].c_str());
        }
        auto const received = server.received();
        for (; notices < received.size(); ++notices) {
            auto const& notice = received[notices];
            std::string picture;
            if (notice.image) {
                auto const& image = *notice.image;
                gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, image.pixels.data(), image.pixels.size());
                picture = std::to_string(image.width) + "x" + std::to_string(image.height) + " " + digest;
                g_free(digest);
            }
            std::printf("notify\t%s\t%s\t%s\t%s\t%s\n", notice.app_name.c_str(), notice.summary.c_str(), notice.body.c_str(),
                notice.app_icon.c_str(), picture.c_str());
        }
        std::fflush(stdout);
    }

    void run(std::string_view command)
    {
        report();
        if (command == "host on" && watcher) {
            watcher->set_host_registered(true);
        } else if (command == "host off" && watcher) {
            watcher->set_host_registered(false);
        } else if (command == "watcher off") {
            watcher.reset();
            registrations = 0;
        } else if (command == "watcher on" && !watcher) {
            watcher.emplace(true);
        }
        report();
        std::printf("synced\n");
        std::fflush(stdout);
    }
};

}

int main(int argc, char** argv)
{
    bool const host = !(argc > 1 && std::string_view(argv[1]) == "--no-host");
    velmora::testing::FakeNotificationServer server;
    Desktop desktop { server, std::nullopt, 0, 0, {} };
    desktop.watcher.emplace(host);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    auto quit = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_timeout_add(20, [](gpointer data) -> gboolean {
        static_cast<Desktop*>(data)->report();
        return G_SOURCE_CONTINUE;
    }, &desktop);
    // A notice is kept before its sender gets the answer, so a sender that has its
    // answer finds the notice printed before the next "synced".
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), [](int fd, GIOCondition, gpointer data) -> gboolean {
        char buffer[256];
        auto n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return G_SOURCE_REMOVE;
        auto* sink = static_cast<Desktop*>(data);
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                sink->line += buffer[i];
                continue;
            }
            sink->run(sink->line);
            sink->line.clear();
        }
        return G_SOURCE_CONTINUE;
    }, &desktop);

    std::printf("ready\n");
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
