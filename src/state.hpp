#pragma once
// The state every thread of the program shares, registered with the shell at
// start-up and looked up by its type.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "backends/backend.hpp"
#include "config.hpp"
#include "history.hpp"
#include "system.hpp"

namespace velmora {

struct AppState {
    AppState(std::filesystem::path folder, SystemInfo info, SharedBackend chosen_backend, std::shared_ptr<HistoryStore> store,
        AppSettings initial_settings)
        : data_dir(std::move(folder))
        , system_info(std::move(info))
        , backend(std::move(chosen_backend))
        , history_store(std::move(store))
        , m_settings(std::move(initial_settings))
    {
    }

    const std::filesystem::path data_dir;
    const SystemInfo system_info;
    const SharedBackend backend;
    const std::shared_ptr<HistoryStore> history_store;
    std::atomic<bool> limit_applied { false };

    // The settings in force: copied out or replaced under the lock.
    AppSettings settings_copy() const
    {
        std::lock_guard lock(m_settings_mutex);
        return m_settings;
    }

    // Runs `fn` on the settings record with the lock held (for the writers that
    // must keep it across the settings.json write).
    template<typename F>
    auto with_settings(F&& fn)
    {
        std::lock_guard lock(m_settings_mutex);
        return fn(m_settings);
    }

private:
    mutable std::mutex m_settings_mutex;
    AppSettings m_settings;
};

}
