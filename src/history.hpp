#pragma once
// The battery history: a bounded ring of charge readings, kept in history.json.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "battery.hpp"
#include "error.hpp"

namespace velmora {

struct HistoryPoint {
    int64_t timestamp { 0 }; // milliseconds since the Unix epoch, UTC
    double percent { 0 };
    ChargeState state { ChargeState::Unknown };
    double power_watts { 0 };

    bool operator==(const HistoryPoint&) const = default;
};

inline constexpr std::string_view HISTORY_FILE_NAME = "history.json";
inline constexpr size_t HISTORY_CAPACITY = 10080;
inline constexpr int64_t HISTORY_MERGE_WINDOW_MS = 30'000;

// The system clock's UTC time in whole milliseconds since the Unix epoch.
int64_t now_millis();

class HistoryStore {
public:
    using Clock = std::function<int64_t()>;

    HistoryStore(std::filesystem::path file_path, std::vector<HistoryPoint> points, Clock clock = now_millis);

    // Appends the reading, or merges it into the newest point when it comes
    // within 30 s and half a percent of it; then trims to the capacity.
    void record(const BatteryInfo&);
    // A copy of the points at or after `since`, oldest first.
    std::vector<HistoryPoint> points_since(int64_t since) const;
    // Rewrites history.json whole with every point. With an empty file path
    // there is nowhere to save, and the save fails with Io.
    Result<void> save() const;

    const std::filesystem::path& file_path() const { return m_file_path; }
    size_t size() const;

private:
    std::filesystem::path m_file_path;
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::deque<HistoryPoint> m_points;
};

// The compact JSON array of points.
std::string write_history_points(std::span<const HistoryPoint>);
// The strict reader of history.json's text; the error is the reader's message.
std::expected<std::vector<HistoryPoint>, std::string> read_history_points(std::string_view text);
// The points of history.json in the data folder; empty when it is missing or
// malformed, or when there is no data folder (an empty path).
std::vector<HistoryPoint> load_history(const std::filesystem::path& data_dir);
// history.json in the data folder; with no data folder, an empty path, which
// the store never saves to.
std::filesystem::path history_file_path(const std::filesystem::path& data_dir);

}
