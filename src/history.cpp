#include "history.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "json.hpp"
#include "platform/file.hpp"

namespace velmora {

int64_t now_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

HistoryStore::HistoryStore(std::filesystem::path file_path, std::vector<HistoryPoint> points, Clock clock)
    : m_file_path(std::move(file_path))
    , m_clock(std::move(clock))
    , m_points(points.begin(), points.end())
{
}

void HistoryStore::record(const BatteryInfo& reading)
{
    // A non-finite percent would be written as null, which the reader rejects,
    // losing the whole file at the next start: such a reading is not kept.
    if (!std::isfinite(reading.percent))
        return;
    double power = std::isfinite(reading.power_watts) ? reading.power_watts : 0.0;

    std::lock_guard lock(m_mutex);
    int64_t now = m_clock();
    if (!m_points.empty()) {
        HistoryPoint& newest = m_points.back();
        int64_t elapsed = now - newest.timestamp;
        if (std::abs(elapsed) < HISTORY_MERGE_WINDOW_MS && std::abs(newest.percent - reading.percent) < 0.5) {
            newest.timestamp = now;
            newest.power_watts = power;
            return;
        }
    }
    m_points.push_back({ now, reading.percent, reading.state, power });
    while (m_points.size() > HISTORY_CAPACITY)
        m_points.pop_front();
}

std::vector<HistoryPoint> HistoryStore::points_since(int64_t since) const
{
    std::lock_guard lock(m_mutex);
    std::vector<HistoryPoint> out;
    for (auto const& point : m_points) {
        if (point.timestamp >= since)
            out.push_back(point);
    }
    return out;
}

size_t HistoryStore::size() const
{
    std::lock_guard lock(m_mutex);
    return m_points.size();
}

Result<void> HistoryStore::save() const
{
    // The lock is held through the write, so a save never interleaves with another.
    std::lock_guard lock(m_mutex);
    std::vector<HistoryPoint> points(m_points.begin(), m_points.end());
    if (m_file_path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(m_file_path.parent_path(), error);
        if (error)
            return std::unexpected(AppError::io(error));
    }
    auto text = write_history_points(points);
    if (auto written = platform::write_file_atomically(m_file_path, text); !written)
        return std::unexpected(AppError::io(written.error()));
    return {};
}

std::string write_history_points(std::span<const HistoryPoint> points)
{
    std::string out;
    out.reserve(std::max<size_t>(128, points.size() * 80));
    out += '[';
    for (size_t i = 0; i < points.size(); ++i) {
        auto const& point = points[i];
        if (i > 0)
            out += ',';
        fmt::format_to(std::back_inserter(out), "{{\"timestamp\":{},\"percent\":", point.timestamp);
        json::append_number(out, point.percent);
        out += ',';
        write_state_entry(out, point.state);
        out += ",\"powerWatts\":";
        json::append_number(out, point.power_watts);
        out += '}';
    }
    out += ']';
    return out;
}

namespace {

using Json = nlohmann::ordered_json;

std::expected<int64_t, std::string> read_timestamp(const Json& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", n));
        return static_cast<int64_t>(n);
    }
    return std::unexpected(fmt::format("invalid type: {}, expected i64", json::describe_unexpected(value)));
}

std::expected<double, std::string> read_double(const Json& value)
{
    if (value.is_number())
        return value.get<double>();
    return std::unexpected(fmt::format("invalid type: {}, expected f64", json::describe_unexpected(value)));
}

std::expected<HistoryPoint, std::string> read_point(const Json& value)
{
    HistoryPoint point;
    auto read_member = [&](size_t index, const Json& member) -> std::expected<void, std::string> {
        switch (index) {
        case 0: {
            auto v = read_timestamp(member);
            if (!v)
                return std::unexpected(v.error());
            point.timestamp = *v;
            return {};
        }
        case 1:
        case 3: {
            auto v = read_double(member);
            if (!v)
                return std::unexpected(v.error());
            (index == 1 ? point.percent : point.power_watts) = *v;
            return {};
        }
        default: {
            auto v = read_charge_state(member);
            if (!v)
                return std::unexpected(v.error());
            point.state = *v;
            return {};
        }
        }
    };
    static constexpr std::array<std::string_view, 4> KEYS { "timestamp", "percent", "state", "powerWatts" };

    if (value.is_array()) {
        auto const& elements = value.get_ref<const Json::array_t&>();
        for (size_t i = 0; i < std::min<size_t>(elements.size(), 4); ++i) {
            if (auto result = read_member(i, elements[i]); !result)
                return std::unexpected(result.error());
        }
        if (elements.size() != 4)
            return std::unexpected(fmt::format("invalid length {}, expected struct HistoryPoint with 4 elements", elements.size()));
        return point;
    }
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct HistoryPoint", json::describe_unexpected(value)));
    std::array<bool, 4> seen {};
    for (auto const& [key, member] : value.items()) {
        size_t index = 0;
        while (index < KEYS.size() && KEYS[index] != key)
            ++index;
        if (index == KEYS.size())
            continue;
        if (seen[index])
            return std::unexpected(fmt::format("duplicate field `{}`", KEYS[index]));
        seen[index] = true;
        if (auto result = read_member(index, member); !result)
            return std::unexpected(result.error());
    }
    for (size_t i = 0; i < KEYS.size(); ++i) {
        if (!seen[i])
            return std::unexpected(fmt::format("missing field `{}`", KEYS[i]));
    }
    return point;
}

}

std::expected<ChargeState, std::string> read_charge_state(const Json& value)
{
    constexpr std::string_view EXPECTED = "expected one of `charging`, `discharging`, `full`, `idle`, `unknown`";
    if (value.is_string()) {
        auto const& name = value.get_ref<const std::string&>();
        if (auto state = charge_state_from_name(name))
            return *state;
        return std::unexpected(fmt::format("unknown variant `{}`, {}", name, EXPECTED));
    }
    if (value.is_object() && value.size() == 1) {
        auto const& [name, payload] = *value.get_ref<const Json::object_t&>().begin();
        auto state = charge_state_from_name(name);
        if (!state)
            return std::unexpected(fmt::format("unknown variant `{}`, {}", name, EXPECTED));
        if (!payload.is_null())
            return std::unexpected(fmt::format("invalid type: {}, expected unit variant", json::describe_unexpected(payload)));
        return *state;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected enum ChargeState", json::describe_unexpected(value)));
}

std::expected<std::vector<HistoryPoint>, std::string> read_history_points(std::string_view text)
{
    auto value = json::parse_keeping_duplicates(text);
    if (!value)
        return std::unexpected(value.error());
    if (!value->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe_unexpected(*value)));
    std::vector<HistoryPoint> points;
    points.reserve(value->size());
    for (auto const& element : value->get_ref<const Json::array_t&>()) {
        auto point = read_point(element);
        if (!point)
            return std::unexpected(point.error());
        points.push_back(*point);
    }
    return points;
}

std::vector<HistoryPoint> load_history(const std::filesystem::path& data_dir)
{
    auto text = platform::read_file(data_dir / HISTORY_FILE_NAME);
    if (!text || !platform::is_valid_utf8(*text))
        return {};
    auto points = read_history_points(*text);
    if (!points)
        return {};
    return std::move(*points);
}

}
