// The live and health readings over the Linux provider on a fixture tree, as
// the program runs them: provider and sysfs root from VELMORA_SYSFS_ROOT.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "battery.hpp"
#include "health.hpp"

namespace {

void use_fixture_tree()
{
    ::setenv("VELMORA_SYSFS_ROOT", VELMORA_FIXTURES_DIR "/sysfs/laptop-discharging", 1);
}

void BM_read_battery_info(benchmark::State& state)
{
    use_fixture_tree();
    for (auto _ : state) {
        auto info = velmora::read_battery_info();
        if (!info)
            state.SkipWithError("read_battery_info failed");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_read_battery_info)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_read_battery_health(benchmark::State& state)
{
    use_fixture_tree();
    for (auto _ : state) {
        auto health = velmora::read_battery_health();
        if (!health)
            state.SkipWithError("read_battery_health failed");
        benchmark::DoNotOptimize(health);
    }
}
BENCHMARK(BM_read_battery_health)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}
