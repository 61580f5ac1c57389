#pragma once
// Plays org.freedesktop.Notifications on the test bus from a thread of its
// own, since libnotify waits for the answers, and keeps what it was sent.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace velmora::testing {

// A notice's "image-data" hint: its pixels with the rows' padding taken out.
struct ReceivedImage {
    int width = 0, height = 0;
    bool has_alpha = false;
    int bits_per_sample = 0, channels = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(ReceivedImage const&) const = default;
};

struct ReceivedNotification {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::optional<ReceivedImage> image;
};

class FakeNotificationServer {
public:
    explicit FakeNotificationServer(std::vector<std::string> capabilities = { "body" });
    ~FakeNotificationServer();
    FakeNotificationServer(FakeNotificationServer const&) = delete;
    FakeNotificationServer& operator=(FakeNotificationServer const&) = delete;

    [[nodiscard]] std::vector<ReceivedNotification> received() const;
    // The methods called on it, in order.
    [[nodiscard]] std::vector<std::string> calls() const;

private:
    void serve();
    static void on_method_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation*, gpointer self);

    std::vector<std::string> m_capabilities;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_ready_changed;
    bool m_ready = false;
    std::vector<ReceivedNotification> m_received;
    std::vector<std::string> m_calls;
};

}
