#pragma once
// The two contents that save_loop writes in turn, which a test that kills it
// expects to find. They differ in length, so a longer leftover under a shorter
// write would show.

#include <chrono>
#include <vector>

#include "config.hpp"
#include "history.hpp"

namespace velmora::testing {

// How long the saves of save_loop, and of the tests that run many writers of
// one file at once, wait for their turn (platform::testing::set_lock_wait):
// only a hang exceeds it, never a flush that a busy machine makes slow.
inline constexpr std::chrono::milliseconds TURN_WAIT_LIMIT = std::chrono::seconds(60);

inline AppSettings saved_settings(int which)
{
    auto settings = default_settings();
    if (which == 1) {
        settings.charge_limit = 80;
        settings.theme = "claro";
        settings.minimize_to_tray = false;
    }
    return settings;
}

// Long enough that a save takes a while to write, short enough to check quickly.
inline std::vector<HistoryPoint> saved_history(int which)
{
    size_t count = which == 0 ? 2000 : 1000;
    std::vector<HistoryPoint> points;
    for (size_t i = 0; i < count; ++i) {
        double percent = static_cast<double>((i + static_cast<size_t>(which) * 50) % 100) + 0.5;
        auto state = which == 0 ? ChargeState::Discharging : ChargeState::Charging;
        points.push_back({ 1'700'000'000'000 + static_cast<int64_t>(i) * 60'000, percent, state, -7.25 });
    }
    return points;
}

}
