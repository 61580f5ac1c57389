/*
 * Keeps a bounded, mutex-guarded deque of battery readings in memory and converts it to and from
 * the JSON array kept in the data folder. HistoryStore::record appends or merges a reading under
 * the lock. points_since and size read under the same lock, and save copies the deque and writes
 * it through write_history_points. On the way in, load_history reads the file with room for the
 * parser past its end, and read_points_padded parses it strictly with simdjson. A point is either
 * an object holding each of the four keys once, with other keys skipped, or a four-element array;
 * any failure makes the whole history empty.
 */
#include "history.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include "data_folder.hpp"
#include "json.hpp"
#include "platform/file.hpp"

namespace velmora {

namespace {

// |a - b| < window, also for instants near the 64-bit limits, where the plain
// difference would overflow: the distance is taken in unsigned arithmetic.
bool within(int64_t a, int64_t b, int64_t window)
{
    // The casts keep the bit patterns, so subtracting the smaller from the larger wraps to the
    // true distance; for a = INT64_MAX and b = INT64_MIN the distance is 2^64-1, with no signed
    // overflow.
    auto ua = static_cast<uint64_t>(a);
    auto ub = static_cast<uint64_t>(b);
    uint64_t distance = a >= b ? ua - ub : ub - ua;
    return distance < static_cast<uint64_t>(window);
}

}

// system_clock follows wall-clock changes, so successive values can go backwards; within()
// measures an absolute distance, so merging still works across such a jump.
int64_t now_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The loaded points are kept as given, in their order and not trimmed; trimming to
// HISTORY_CAPACITY happens only when record appends.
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
    // A non-finite power is stored as 0 rather than dropping the reading, so the power field is
    // never written as null.
    double power = std::isfinite(reading.power_watts) ? reading.power_watts : 0.0;

    std::lock_guard lock(m_mutex);
    // Reading the clock inside the lock keeps appended timestamps in storage order, as far as the
    // clock itself moves forward.
    int64_t now = m_clock();
    if (!m_points.empty()) {
        HistoryPoint& newest = m_points.back();
        // Example: newest is 80.2 % at t=100000 and a reading of 80.6 % comes at t=125000, so it
        // merges. The point moves to 125000 and takes the new power, but keeps its old percent and
        // state. A reading of 80.8 % at 130000 is then 0.6 away and is appended.
        if (within(now, newest.timestamp, HISTORY_MERGE_WINDOW_MS) && std::abs(newest.percent - reading.percent) < 0.5) {
            newest.timestamp = now;
            newest.power_watts = power;
            return;
        }
    }
    // A loop rather than one pop, because loaded history can exceed the capacity by more than one
    // point.
    m_points.push_back({ now, reading.percent, reading.state, power });
    while (m_points.size() > HISTORY_CAPACITY)
        m_points.pop_front();
}

// A linear scan of the whole deque; the result keeps the stored order.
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
    if (m_file_path.empty())
        return std::unexpected(AppError::io(std::string(NO_DATA_FOLDER)));
    // A deque is not contiguous, so its points are copied into a vector to form the span the
    // writer takes.
    std::vector<HistoryPoint> points(m_points.begin(), m_points.end());
    return save_data_file(m_file_path, write_history_points(points));
}

std::string write_history_points(std::span<const HistoryPoint> points)
{
    std::string out;
    // About 112 bytes per point plus the brackets; only a capacity hint, the string still grows
    // past it.
    out.reserve(128 + points.size() * 112);
    out += '[';
    for (size_t i = 0; i < points.size(); ++i) {
        auto const& point = points[i];
        if (i > 0)
            out += ',';
        out += "{\"timestamp\":";
        json::append_integer(out, point.timestamp);
        out += ",\"percent\":";
        json::append_number(out, point.percent);
        out += ',';
        // The state member goes between the two commas, written as its key and value by
        // write_state_entry.
        write_state_entry(out, point.state);
        out += ",\"powerWatts\":";
        json::append_number(out, point.power_watts);
        out += '}';
    }
    out += ']';
    return out;
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

template<typename T>
using Read = std::expected<T, std::string>;

// Shaped like serde's "invalid type" messages, with simdjson's rendering of the offending value.
std::string type_error(element value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", simdjson::to_string(value), expected);
}

// Only a signed 64-bit integer is taken; 1.0, or an integer that simdjson stores as UINT64, is a
// type error.
Read<int64_t> read_timestamp(element value)
{
    if (value.type() == element_type::INT64)
        return int64_t(value);
    return std::unexpected(type_error(value, "i64"));
}

// Any numeric kind is accepted; a UINT64 above 2^53 rounds to the nearest double.
Read<double> read_double(element value)
{
    switch (value.type()) {
    case element_type::INT64: return static_cast<double>(int64_t(value));
    case element_type::UINT64: return static_cast<double>(uint64_t(value));
    case element_type::DOUBLE: return double(value);
    default: return std::unexpected(type_error(value, "f64"));
    }
}

// A state is its name as a string, or an object {"<name>": null}.
Read<ChargeState> read_charge_state(element value)
{
    // The object form needs exactly one member whose value is null: {"Charging":null} reads like
    // "Charging", {"Charging":1} fails naming the 1, and {} falls to the enum error. The name
    // views the parser's document.
    std::string_view name;
    if (value.type() == element_type::STRING) {
        name = std::string_view(value);
    } else if (value.type() == element_type::OBJECT && simdjson::dom::object(value).size() == 1) {
        auto member = *simdjson::dom::object(value).begin();
        if (!member.value.is_null())
            return std::unexpected(type_error(member.value, "unit variant"));
        name = member.key;
    } else {
        return std::unexpected(type_error(value, "enum ChargeState"));
    }
    if (auto state = charge_state_from_name(name))
        return *state;
    return std::unexpected(fmt::format("unknown variant `{}`", name));
}

// The index is both the position in the array form and the case in read_member, so this order must
// match them.
constexpr std::array<std::string_view, 4> POINT_KEYS { "timestamp", "percent", "state", "powerWatts" };

std::expected<void, std::string> read_member(HistoryPoint& point, size_t index, element value)
{
    // Case 2, the state, is reached through default; callers pass only 0 to 3.
    switch (index) {
    case 0: {
        auto v = read_timestamp(value);
        if (!v)
            return std::unexpected(v.error());
        point.timestamp = *v;
        return {};
    }
    case 1:
    case 3: {
        auto v = read_double(value);
        if (!v)
            return std::unexpected(v.error());
        (index == 1 ? point.percent : point.power_watts) = *v;
        return {};
    }
    default: {
        auto v = read_charge_state(value);
        if (!v)
            return std::unexpected(v.error());
        point.state = *v;
        return {};
    }
    }
}

Read<HistoryPoint> read_point(element value)
{
    HistoryPoint point;
    // Elements past the fourth are counted but not read, so the error reports the real length; a
    // five-element array reads four members, then fails with "invalid length 5".
    if (value.type() == element_type::ARRAY) {
        simdjson::dom::array elements(value);
        size_t index = 0;
        for (element member : elements) {
            if (index < POINT_KEYS.size()) {
                if (auto result = read_member(point, index, member); !result)
                    return std::unexpected(result.error());
            }
            ++index;
        }
        if (index != POINT_KEYS.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct HistoryPoint with 4 elements", index));
        return point;
    }
    if (value.type() != element_type::OBJECT)
        return std::unexpected(type_error(value, "struct HistoryPoint"));
    // The document keeps every member in order, repeated keys included.
    std::array<bool, 4> seen {};
    // A second occurrence of a known key fails before its value is read; unknown keys never set a
    // flag.
    for (auto member : simdjson::dom::object(value)) {
        size_t index = 0;
        while (index < POINT_KEYS.size() && POINT_KEYS[index] != member.key)
            ++index;
        if (index == POINT_KEYS.size())
            continue;
        if (seen[index])
            return std::unexpected(fmt::format("duplicate field `{}`", POINT_KEYS[index]));
        seen[index] = true;
        if (auto result = read_member(point, index, member.value); !result)
            return std::unexpected(result.error());
    }
    // Checked in key order, so the first absent key in POINT_KEYS order is the one reported.
    for (size_t i = 0; i < POINT_KEYS.size(); ++i) {
        if (!seen[i])
            return std::unexpected(fmt::format("missing field `{}`", POINT_KEYS[i]));
    }
    return point;
}

}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits without sign or leading zero that name a value no 64-bit integer holds.
bool beyond_64_bits(std::string_view digits, bool negative)
{
    // The limits are the magnitudes of the most negative int64 and of the largest uint64. With no
    // leading zero, equal-length digit strings compare as numbers, so one more digit than the
    // limit, or the same length and greater, is beyond.
    std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// The parser takes a JSON integer beyond the 64-bit range for a number error,
// yet it is an ordinary JSON number. Such integers get the fraction ".0", which
// makes them the same number read as a double; none when the text holds none.
std::optional<std::string> widen_long_integers(std::string_view text)
{
    // Copies lazily: copied marks how much of text is already in out. Untouched text is appended
    // only at the end, and only when something was widened.
    std::string out;
    bool widened = false;
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // String contents are skipped, so digits inside keys or values are never changed; a
        // backslash skips the escaped character, so \" does not end the string.
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
            ++i;
            continue;
        }
        // Any other byte, such as structure, white space or literals, is passed over.
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        bool negative = c == '-';
        size_t digits_start = negative ? i + 1 : i;
        i = digits_start;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        std::string_view digits = text.substr(digits_start, i - digits_start);
        // A number with a fraction or exponent is not an integer; its whole run of digits and
        // ".eE+-" is skipped untouched.
        if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
            while (i < text.size() && (is_digit(text[i]) || std::string_view(".eE+-").find(text[i]) != std::string_view::npos))
                ++i;
            continue;
        }
        // Empty digits (a lone "-") and a leading zero are left alone, so the text stays an error.
        // Example: [18446744073709551616] becomes [18446744073709551616.0].
        if (!digits.empty() && digits.front() != '0' && beyond_64_bits(digits, negative)) {
            out.append(text.substr(copied, i - copied));
            out += ".0";
            copied = i;
            widened = true;
        }
    }
    if (!widened)
        return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// The parse is retried at most once: in the widened text the long integers carry ".0", so
// widen_long_integers finds nothing more and returns nullopt.
Read<std::vector<HistoryPoint>> read_points_padded(simdjson::padded_string_view text)
{
    // A byte-order mark is not JSON white space.
    if (std::string_view(text).starts_with("\xEF\xBB\xBF"))
        return std::unexpected("expected value at line 1 column 1");
    // The parser checks the whole text, UTF-8 included, before anything is read.
    simdjson::dom::parser parser;
    element root;
    // The view must reach SIMDJSON_PADDING bytes past its end; read_history_points and
    // load_history both supply that room.
    if (auto error = parser.parse(text).get(root)) {
        if (error == simdjson::NUMBER_ERROR) {
            if (auto widened = widen_long_integers(text))
                return read_points_padded(simdjson::padded_string(*widened));
        }
        // A widened value in a timestamp still fails later, as a DOUBLE where an i64 is expected;
        // in percent or powerWatts it is accepted.
        return std::unexpected(std::string(simdjson::error_message(error)));
    }
    if (root.type() != element_type::ARRAY)
        return std::unexpected(type_error(root, "a sequence"));
    simdjson::dom::array elements(root);
    std::vector<HistoryPoint> points;
    points.reserve(elements.size());
    for (element value : elements) {
        auto point = read_point(value);
        if (!point)
            return std::unexpected(point.error());
        points.push_back(*point);
    }
    return points;
}

}

std::expected<std::vector<HistoryPoint>, std::string> read_history_points(std::string_view text)
{
    // Copying into a padded_string gives the parser its required room past the end of arbitrary
    // caller text.
    return read_points_padded(simdjson::padded_string(text));
}

std::filesystem::path history_file_path(const std::filesystem::path& data_dir)
{
    // An empty data folder gives an empty path, and save refuses an empty path, so nothing is
    // written.
    if (data_dir.empty())
        return {};
    return data_dir / HISTORY_FILE_NAME;
}

std::vector<HistoryPoint> load_history(const std::filesystem::path& data_dir)
{
    if (data_dir.empty())
        return {};
    // Read through the platform, which never waits on a FIFO or a device at the
    // name, with the room the parser reads into past the end.
    auto text = platform::read_file(data_dir / HISTORY_FILE_NAME, simdjson::SIMDJSON_PADDING);
    if (!text)
        return {};
    // Viewing the buffer with its capacity lets the padding that read_file reserved serve the
    // parser without another copy.
    auto points = read_points_padded(simdjson::padded_string_view(text->data(), text->size(), text->capacity()));
    // A malformed file yields an empty history; the next save then rewrites the file with only the
    // new points.
    if (!points)
        return {};
    return std::move(*points);
}

}
