/*
 * Tests for the battery history store and its JSON file form. They cover merging of close
 * readings, trimming to capacity, range queries and dropping of non-finite values. They also pin
 * the exact text the writer produces, which texts the reader accepts or refuses, and how saving
 * and loading behave on disk, including bad files and a failed write. ClockedStore gives the store
 * a clock the test can set, so each test moves time by exact milliseconds between record calls,
 * and all() reads back every point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <sys/stat.h>

#include "history.hpp"
#include "platform/file.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

using velmora::BatteryInfo;
using velmora::ChargeState;
using velmora::HistoryPoint;
using velmora::HistoryStore;

namespace {

// A store whose clock the test sets.
struct ClockedStore {
    // The store's clock lambda reads this value on every call, so tests move time with += between
    // record calls.
    int64_t now { 1'700'000'000'000 };
    HistoryStore store;

    // The clock lambda captures this, so it reads this object's now; the object has to stay where
    // it was built for as long as its store is used.
    explicit ClockedStore(std::filesystem::path path = "history.json", std::vector<HistoryPoint> points = {})
        : store(std::move(path), std::move(points), [this] { return now; })
    {
    }
};

// Only percent, state and power are set; every other BatteryInfo field keeps its default.
BatteryInfo reading(double percent, ChargeState state = ChargeState::Discharging, double watts = -10.0)
{
    BatteryInfo info;
    info.percent = percent;
    info.state = state;
    info.power_watts = watts;
    return info;
}

// The lowest int64 instant as the lower bound returns every point, because points_since includes
// its boundary.
std::vector<HistoryPoint> all(const HistoryStore& store) { return store.points_since(std::numeric_limits<int64_t>::min()); }

}

// Each case starts with a point at 50 % Charging 20 W, moves the clock by elapsed ms and records a
// Full 3.5 W reading. The two merge only when the gap is below 30 000 ms, a negative gap included,
// and the percents differ by less than 0.5. So 29 999 ms with +0.4 % gives one point, while 30 000
// ms or exactly ±0.5 % give two. The loaded cases put the first point at an int64 extreme, where
// now minus its time overflows; these must stay two points.
TEST(HistoryStore, MergesOnlyCloseReadingsWithinThirtySeconds)
{
    struct Case {
        const char* name;
        int64_t elapsed;
        double second_percent;
        size_t points;
        std::optional<int64_t> loaded {}; // the first point comes from the file with this time
    };
    const Case cases[] = {
        { "29 999 ms and 0.4 %", 29'999, 50.4, 1 },
        { "30 000 ms", 30'000, 50.0, 2 },
        { "exactly 0.5 %", 1'000, 50.5, 2 },
        { "0.5 % below", 1'000, 49.5, 2 },
        { "clock set back 10 s", -10'000, 50.2, 1 },
        // A hand-edited file: the distance to such a point does not fit in 64 bits.
        { "point loaded at the lowest instant", 0, 50.0, 2, std::numeric_limits<int64_t>::min() },
        { "point loaded at the highest instant", 0, 50.0, 2, std::numeric_limits<int64_t>::max() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HistoryPoint> file;
        if (c.loaded)
            file.push_back({ *c.loaded, 50.0, ChargeState::Charging, 20.0 });
        ClockedStore s("history.json", file);
        if (!c.loaded)
            s.store.record(reading(50.0, ChargeState::Charging, 20.0));
        // In the loaded cases elapsed is 0, so the second reading lands at the default now, far
        // from either extreme.
        s.now += c.elapsed;
        s.store.record(reading(c.second_percent, ChargeState::Full, 3.5));
        auto points = all(s.store);
        ASSERT_EQ(points.size(), c.points);
        if (c.points == 1) {
            // The merged point takes the new time and power, keeps its percent and state.
            EXPECT_EQ(points[0], (HistoryPoint { s.now, 50.0, ChargeState::Charging, 3.5 }));
        } else {
            // A separate second point carries the new reading unchanged.
            EXPECT_EQ(points[1], (HistoryPoint { s.now, c.second_percent, ChargeState::Full, 3.5 }));
        }
    }
}

// Loading 20 000 points one minute apart keeps all of them, and trimming waits for the next
// append. After one record there are 20 001 points, and the oldest surviving point is index 9 921.
// So 20 001 − 9 921 = 10 080 remain, which must equal HISTORY_CAPACITY.
TEST(HistoryStore, TrimsToCapacityOnlyAfterAnAppend)
{
    std::vector<HistoryPoint> loaded;
    for (int64_t i = 0; i < 20'000; ++i)
        loaded.push_back({ i * 60'000, static_cast<double>(i % 100), ChargeState::Discharging, -5.0 });
    ClockedStore s("history.json", loaded);
    EXPECT_EQ(s.store.size(), 20'000u) << "a load keeps every point";
    // The default now is long after the last loaded point, so this appends a point and does not
    // merge.
    s.store.record(reading(50.5));
    auto points = all(s.store);
    ASSERT_EQ(points.size(), velmora::HISTORY_CAPACITY);
    EXPECT_EQ(points.front().timestamp, 9'921 * 60'000) << "the 9921 oldest points are dropped";
    EXPECT_EQ(points.back().timestamp, s.now);
}

// points_since(t) keeps points with timestamp >= t. The first point's own time returns both
// points, one millisecond later returns only the second, and a time after the last point returns
// none.
TEST(HistoryStore, PointsSinceIncludesTheBoundary)
{
    ClockedStore s;
    s.store.record(reading(10));
    int64_t first = s.now;
    s.now += 60'000;
    s.store.record(reading(20));
    EXPECT_EQ(s.store.points_since(first).size(), 2u);
    EXPECT_EQ(s.store.points_since(first + 1).size(), 1u);
    EXPECT_TRUE(s.store.points_since(s.now + 1).empty());
}

// A NaN or infinite percent makes record drop the whole reading. A NaN power keeps the point but
// stores 0.0 watts instead.
TEST(HistoryStore, NonFiniteReadingsNeverReachTheFile)
{
    ClockedStore s;
    s.store.record(reading(std::nan("")));
    s.store.record(reading(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(s.store.size(), 0u);
    s.store.record(reading(42, ChargeState::Idle, std::nan("")));
    ASSERT_EQ(s.store.size(), 1u);
    EXPECT_EQ(all(s.store)[0].power_watts, 0.0);
}

// The writer emits compact JSON with keys in the order timestamp, percent, state, powerWatts.
// Whole doubles get a trailing .0, state names are lower case, negative timestamps are written as
// they are, and an empty list is "[]".
TEST(HistoryFile, WriterForm)
{
    std::vector<HistoryPoint> points { { 1700000000123, 80.0, ChargeState::Charging, 12.5 }, { -5, 7.25, ChargeState::Unknown, -0.5 } };
    EXPECT_EQ(velmora::write_history_points(points),
        R"([{"timestamp":1700000000123,"percent":80.0,"state":"charging","powerWatts":12.5},)"
        R"({"timestamp":-5,"percent":7.25,"state":"unknown","powerWatts":-0.5}])");
    EXPECT_EQ(velmora::write_history_points({}), "[]");
}

// Each text must parse to exactly the default point 5, 50.5, Full, 0.0. Keys may come in any order
// and unknown keys may hold any nested value. A point may also be a four-element array in field
// order, and state may be an object whose only key is the name, mapped to null. Number fields
// other than timestamp take any JSON integer, even one past 64 bits, which becomes the nearest
// double.
TEST(HistoryFile, ReaderAcceptsTheseForms)
{
    struct Case {
        const char* name;
        const char* text;
        HistoryPoint point { 5, 50.5, ChargeState::Full, 0.0 };
    };
    const Case cases[] = {
        { "writer form", R"([{"timestamp":5,"percent":50.5,"state":"full","powerWatts":0}])" },
        { "keys in another order", R"([{"state":"full","powerWatts":0,"percent":50.5,"timestamp":5}])" },
        { "extra key", R"([{"timestamp":5,"x":{"y":[1,2]},"percent":50.5,"state":"full","powerWatts":0.0}])" },
        { "four-element array", R"([[5,50.5,"full",0]])" },
        { "state as object", R"([{"timestamp":5,"percent":50.5,"state":{"full":null},"powerWatts":0}])" },
        { "white space", " \n\t[ {\"timestamp\" : 5 , \"percent\":50.5,\"state\":\"full\",\"powerWatts\":0} ]\r\n" },
        // Any JSON number, also an integer that no 64-bit integer holds.
        { "integers beyond 64 bits",
            R"([{"timestamp":5,"percent":123456789012345678901234567890,"state":"full","powerWatts":-9223372036854775809}])",
            { 5, 1.2345678901234568e29, ChargeState::Full, -9223372036854775809.0 } },
        { "integers just beyond 64 bits", R"([[5,18446744073709551616,"full",18446744073709551615]])",
            { 5, 18446744073709551616.0, ChargeState::Full, 18446744073709551615.0 } },
        { "an integer beyond 64 bits in an extra key", R"([{"timestamp":5,"x":[99999999999999999999],"percent":50.5,"state":"full","powerWatts":0}])" },
        { "an escaped quote and digits inside a string",
            R"([{"x":"\"99999999999999999999","timestamp":5,"percent":99999999999999999999,"state":"full","powerWatts":0}])",
            { 5, 1e20, ChargeState::Full, 0.0 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto points = velmora::read_history_points(c.text);
        ASSERT_TRUE(points) << points.error();
        ASSERT_EQ(points->size(), 1u);
        EXPECT_EQ((*points)[0], c.point);
    }
}

// Each text must fail to parse. The cases are: an unknown or wrongly cased state, a state object
// with a non-null value, a missing or duplicate key, and a fractional timestamp or one just beyond
// either int64 end or far beyond it. They also include a number with a leading zero, a null or
// string percent, arrays of three or five elements, text after the array, an unclosed array, a
// lone object and empty input.
TEST(HistoryFile, ReaderRejectsTheseForms)
{
    const char* cases[] = {
        R"([{"timestamp":5,"percent":50,"state":"charged","powerWatts":0}])",
        R"([{"timestamp":5,"percent":50,"state":"Full","powerWatts":0}])",
        R"([{"timestamp":5,"percent":50,"state":{"full":1},"powerWatts":0}])",
        R"([{"timestamp":5,"percent":50,"state":"full"}])",
        R"([{"timestamp":5,"timestamp":6,"percent":50,"state":"full","powerWatts":0}])",
        R"([{"timestamp":5.0,"percent":50,"state":"full","powerWatts":0}])",
        R"([{"timestamp":9223372036854775808,"percent":50,"state":"full","powerWatts":0}])",
        R"([{"timestamp":123456789012345678901234567890,"percent":50,"state":"full","powerWatts":0}])",
        R"([{"timestamp":-9223372036854775809,"percent":50,"state":"full","powerWatts":0}])",
        R"([{"timestamp":5,"percent":0123456789012345678901234567890,"state":"full","powerWatts":0}])",
        R"([{"timestamp":5,"percent":null,"state":"full","powerWatts":0}])",
        R"([{"timestamp":5,"percent":"50","state":"full","powerWatts":0}])",
        R"([[5,50,"full"]])",
        R"([[5,50,"full",0,1]])",
        R"([{"timestamp":5,"percent":50,"state":"full","powerWatts":0}] x)",
        R"([{"timestamp":5,"percent":50,"state":"full","powerWatts":0})",
        R"({"timestamp":5})",
        "",
    };
    for (auto const* text : cases)
        EXPECT_FALSE(velmora::read_history_points(text)) << text;
}

// With no file present, load_history returns no points. It is given the folder and reads
// history.json inside it. save creates the missing sub folder and writes "[]" for an empty store,
// and two points a minute apart round-trip equal.
TEST(HistoryFile, SaveAndLoadRoundTrip)
{
    velmora::testing::TempDir dir;
    EXPECT_TRUE(velmora::load_history(dir.path()).empty());
    ClockedStore s(dir.path() / "sub" / "history.json");
    ASSERT_TRUE(s.store.save());
    EXPECT_EQ(*platform::read_file(dir.path() / "sub" / "history.json"), "[]");

    s.store.record(reading(55.5, ChargeState::Charging, 18.25));
    s.now += 60'000;
    s.store.record(reading(57, ChargeState::Full, 0));
    ASSERT_TRUE(s.store.save());
    EXPECT_EQ(velmora::load_history(dir.path() / "sub"), all(s.store));
}

// An unknown state, a truncated list and an invalid leading byte each load as empty. The file
// keeps its exact bytes, so loading never rewrites a bad file.
TEST(HistoryFile, BadFilesLoadEmptyAndStayUntouched)
{
    velmora::testing::TempDir dir;
    const std::string files[] = {
        R"([{"timestamp":5,"percent":50,"state":"charged","powerWatts":0}])",
        R"([{"timestamp":5,"percent":50,"state":"full","powerWatts":0},{"timestamp":6,"perc)",
        "\xff[]",
    };
    for (auto const& text : files) {
        std::ofstream(dir.path() / "history.json") << text;
        EXPECT_TRUE(velmora::load_history(dir.path()).empty()) << text;
        EXPECT_EQ(*platform::read_file(dir.path() / "history.json"), text);
    }
    std::filesystem::remove(dir.path() / "history.json");
    // Opening a FIFO for reading blocks until a writer appears, so load_history must return empty
    // here instead of hanging.
    ASSERT_EQ(::mkfifo((dir.path() / "history.json").c_str(), 0644), 0);
    EXPECT_TRUE(velmora::load_history(dir.path()).empty()) << "a FIFO is neither waited on nor read";
}

// After one saved point, 200 more readings alternating 10 % and 90 % a minute apart are recorded;
// none merge, giving 201 points. A limit only 100 bytes above the old file size makes the next
// save fail with an Io error, and the old file must stay byte-for-byte the same.
TEST(HistoryFile, FailedSaveLeavesThePreviousFileIntact)
{
    velmora::testing::TempDir dir;
    ClockedStore s(dir.path() / "history.json");
    s.store.record(reading(50));
    ASSERT_TRUE(s.store.save());
    auto before = *platform::read_file(dir.path() / "history.json");
    for (int i = 0; i < 200; ++i) {
        s.now += 60'000;
        s.store.record(reading(i % 2 ? 10 : 90));
    }
    {
        // The limit lasts only for this block, so the read after it is not restricted.
        velmora::testing::FileSizeLimit limit(before.size() + 100);
        auto failed = s.store.save();
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is<velmora::AppError::Io>());
    }
    EXPECT_EQ(*platform::read_file(dir.path() / "history.json"), before);
    // No temporary file is left behind; the lock file stays for good.
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string> { "history.json", ".history.json.lock" }));
    EXPECT_EQ(s.store.size(), 201u) << "the points in memory are kept";
}
