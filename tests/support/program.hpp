#pragma once
// The whole program on the headless shell: its builder, plug-ins and hooks,
// started over a fixture sysfs tree, with the stand-in system programs first
// on PATH and every per-user folder in a temporary home.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib.hpp"
#include "shell/desktop_plugins.hpp"
#include "shell/testing.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

inline constexpr const char* IDENTIFIER = "com.velmoralabs.velmora";

// A monitor period longer than any test: the program's monitor runs its first
// cycle at start-up and no other while the test looks at what it left.
inline constexpr StartOptions FIRST_CYCLE_ONLY { .monitor_period = std::chrono::hours(24) };

// Keeps the notices instead of handing them to a desktop service.
class CapturedNotifications final : public shell::NotificationPlugin {
public:
    std::expected<void, std::string> show(std::string title, std::string body) override
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back({ std::move(title), std::move(body) });
        return {};
    }
    std::vector<std::pair<std::string, std::string>> shown() const
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_shown;
};

class ProgramHome {
public:
    explicit ProgramHome(std::string sysfs_tree = "laptop-discharging")
    {
        set_env("XDG_DATA_HOME", (m_home.path() / "data").string());
        set_env("XDG_CONFIG_HOME", (m_home.path() / "config").string());
        set_env("TMPDIR", (m_home.path() / "tmp").string());
        std::filesystem::create_directories(m_home.path() / "tmp");
        // No tray host and no notification service: the program must cope.
        set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_home.path() / "no-bus").string());
        set_env("VELMORA_SYSFS_ROOT", std::string(VELMORA_FIXTURES_DIR) + "/sysfs/" + sysfs_tree);
    }
    ~ProgramHome()
    {
        // Latest first, so a variable set twice gets its value from before the home.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    std::filesystem::path data_dir() const { return m_home.path() / "data" / IDENTIFIER; }
    std::filesystem::path autostart_entry() const { return m_home.path() / "config" / "autostart" / (std::string(IDENTIFIER) + ".desktop"); }
    std::filesystem::path tmp() const { return m_home.path() / "tmp"; }
    FakePrograms& fakes() { return m_fakes; }

    // The program's builder with its notifications captured.
    shell::Builder builder(StartOptions options = {})
    {
        auto builder = make_builder(options);
        for (auto& plugin : builder.parts().plugins) {
            if (plugin->name() == "notification")
                plugin = m_notifications;
        }
        return builder;
    }

    std::unique_ptr<shell::testing::Harness> start(StartOptions options = {}, shell::testing::HarnessOptions shell = {})
    {
        auto harness = std::make_unique<shell::testing::Harness>(builder(options), shell::testing::Harness::test_context(IDENTIFIER), shell);
        harness->set_run_event_callback(handle_run_event);
        return harness;
    }

    const CapturedNotifications& notifications() const { return *m_notifications; }

    // Sets (or, with none, removes) an environment variable until the home ends.
    // Call it before start(): the program's threads read the environment.
    void set_env(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    TempDir m_home;
    FakePrograms m_fakes;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    std::shared_ptr<CapturedNotifications> m_notifications { std::make_shared<CapturedNotifications>() };
};

}
