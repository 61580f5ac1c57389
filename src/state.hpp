#pragma once
// The state every thread of the program shares, registered with the shell at
// start-up and looked up by its type.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "config.hpp"
#include "history.hpp"
#include "system.hpp"
#include "vendor/backend.hpp"

namespace velmora {

struct AppState {
    AppState(std::filesystem::path data_dir, SystemInfo system_info, SharedBackend backend,
        std::shared_ptr<HistoryStore> history_store, AppSettings settings)
        : data_dir(std::move(data_dir))
        , system_info(std::move(system_info))
        , backend(std::move(backend))
        , history_store(std::move(history_store))
        , m_settings(std::move(settings))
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
