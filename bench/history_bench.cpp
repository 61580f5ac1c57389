// Saving, loading and querying a full history ring.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "history.hpp"

namespace {

using velmora::ChargeState;
using velmora::HistoryPoint;

// Builds HISTORY_CAPACITY points one minute apart; the percentage cycles through 20.0 to 99.9 in
// steps of 0.1 (i = 799 gives 20 + 79.9), and a point is Charging only where i % 3 is 0.
std::vector<HistoryPoint> full_ring()
{
    std::vector<HistoryPoint> points;
    int64_t start = 1'700'000'000'000;
    for (size_t i = 0; i < velmora::HISTORY_CAPACITY; ++i)
        points.push_back({ start + static_cast<int64_t>(i) * 60'000, 20.0 + static_cast<double>(i % 800) / 10.0,
            i % 3 ? ChargeState::Discharging : ChargeState::Charging, -7.123456 + static_cast<double>(i % 50) / 7.0 });
    return points;
}

std::filesystem::path bench_folder()
{
    // The process id keeps two runs at once from sharing a folder.
    auto folder = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

void BM_SaveFullRing(benchmark::State& state)
{
    auto folder = bench_folder();
    velmora::HistoryStore store(folder / "history.json", full_ring());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.save());
    // The folder goes only after the loop, so every save after the first writes over a file
    // already there.
    std::filesystem::remove_all(folder);
}

void BM_LoadFullRing(benchmark::State& state)
{
    auto folder = bench_folder();
    velmora::HistoryStore store(folder / "history.json", full_ring());
    (void)store.save();
    // The save before the loop leaves a full file, so only loading is timed; any count other than
    // HISTORY_CAPACITY marks the run as failed.
    for (auto _ : state) {
        auto points = velmora::load_history(folder);
        if (points.size() != velmora::HISTORY_CAPACITY)
            state.SkipWithError("load lost points");
        benchmark::DoNotOptimize(points);
    }
    std::filesystem::remove_all(folder);
}

void BM_PointsSinceOverFullRing(benchmark::State& state)
{
    auto points = full_ring();
    // At one point a minute, 1440 points make a day, so the ring must hold at least that many.
    int64_t since = points[points.size() - 1440].timestamp; // the last day
    velmora::HistoryStore store("history.json", std::move(points));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.points_since(since));
}

void BM_PointsSinceAllOfIt(benchmark::State& state)
{
    velmora::HistoryStore store("history.json", full_ring());
    // Timestamps start at 1,700,000,000,000, so a since of 0 lies before every point.
    for (auto _ : state)
        benchmark::DoNotOptimize(store.points_since(0));
}

}

BENCHMARK(BM_SaveFullRing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFullRing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointsSinceOverFullRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointsSinceAllOfIt)->Unit(benchmark::kMicrosecond);

namespace {

void BM_WriteFullRingText(benchmark::State& state)
{
    auto points = full_ring();
    // Times write_history_points on the points alone, with no store or folder.
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::write_history_points(points));
}

}

BENCHMARK(BM_WriteFullRingText)->Unit(benchmark::kMillisecond);
