// How long reading the figures of a battery report and a plan listing takes,
// on the sample pages, on a page grown to the size of a long usage history, on
// crafted pages with long blank runs and on listings of thousands of plans.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/file.hpp"
#include "platform/regex.hpp"
#include "power.hpp"
#include "report.hpp"

namespace {

std::string sample(const char* name)
{
    auto path = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "fixtures" / "powercfg" / name;
    auto text = platform::read_file(path);
    return text.value_or("");
}

// The sample page with its usage rows repeated until the page holds about `bytes`.
std::string grown_page(const char* name, std::size_t bytes)
{
    std::string page = sample(name);
    // At the end of the recent-usage table, the third table of the page in both languages.
    std::size_t at = 0;
    for (int table = 0; table < 3; ++table)
        at = page.find("</table>", at + 1);
    std::string rows = "<tr class=\"odd ac 2\"><td class=\"dateTime\"><span class=\"time\">11:40:02</span></td><td class=\"state\">\n"
                       "        Active\n      </td><td class=\"acdc\">\n        AC\n      </td><td class=\"percent\">41 %</td>"
                       "<td class=\"mw\">19,450 mWh\n      </td></tr>";
    std::string filler;
    while (filler.size() + page.size() < bytes)
        filler += rows;
    page.insert(at, filler);
    return page;
}

// A page whose design-capacity cell holds a run of `blanks` spaces inside its text.
std::string blank_run_page(std::size_t blanks)
{
    return "<html><body><table><tr><td><span class=\"label\">DESIGN CAPACITY</span></td><td>42,530" + std::string(blanks, ' ')
        + "mWh</td></tr></table></body></html>";
}

void report_figures(benchmark::State& state, const std::string& page)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::extract_report_figures(page));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_ReportFiguresSamplePage(benchmark::State& state) { report_figures(state, sample("battery-report-en.html")); }
void BM_ReportFiguresSpanishPage(benchmark::State& state) { report_figures(state, sample("battery-report-es.html")); }
void BM_ReportFiguresTwoMegabytePage(benchmark::State& state) { report_figures(state, grown_page("battery-report-en.html", 2'000'000)); }
// Every English label is looked for through the whole page before its Spanish one.
void BM_ReportFiguresTwoMegabyteSpanishPage(benchmark::State& state) { report_figures(state, grown_page("battery-report-es.html", 2'000'000)); }

// Crafted: the run of blanks is what a backtracking cell pattern stumbles over.
void BM_ReportFiguresBlankRunPage(benchmark::State& state)
{
    auto page = blank_run_page(static_cast<std::size_t>(state.range(0)));
    if (velmora::extract_report_figures(page).design_capacity_mwh != 42530)
        state.SkipWithError("the figure was not read");
    report_figures(state, page);
}

void BM_PlanListing(benchmark::State& state)
{
    std::string listing = sample("list-en.txt");
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::parse_power_plan_list(listing));
}

// A plan name with a run of 5,000 blanks inside it, which has to be trimmed.
void BM_PlanListingLongBlankName(benchmark::State& state)
{
    std::string listing = "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (  Mi" + std::string(5'000, ' ') + "plan  ) *\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::parse_power_plan_list(listing));
}

// A listing of `lines` plans, each with a GUID and a name of its own.
std::string long_listing(int64_t lines)
{
    std::string listing = "Existing Power Schemes (* Active)\r\n-----------------------------------\r\n";
    for (int64_t i = 0; i < lines; ++i)
        listing += fmt::format("Power Scheme GUID: {:08x}-f694-41f0-9685-ff5bb260df2e  (Plan económico {}){}\r\n", i, i, i == 0 ? " *" : "");
    return listing;
}

void BM_PlanListingLong(benchmark::State& state)
{
    auto listing = long_listing(state.range(0));
    auto plans = velmora::parse_power_plan_list(listing);
    if (!plans || static_cast<int64_t>(plans->size()) != state.range(0))
        state.SkipWithError("the listing was not read in full");
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::parse_power_plan_list(listing));
}

// The baseline for the figure above, in the same run: power.cpp's plan pattern
// sought one search at a time with find(), each search checking the UTF-8 of
// the whole rest of the listing again, as reading every match once did.
void BM_PlanListingLongOneSearchAtATime(benchmark::State& state)
{
    auto listing = long_listing(state.range(0));
    auto pattern = platform::Regex::compile(R"((?m)GUID[^:]*:\s*([a-fA-F0-9\-]+)\s+\(([^)]+)\)(\s*\*)?)");
    if (!pattern) {
        state.SkipWithError("the pattern does not compile");
        return;
    }
    for (auto _ : state) {
        int64_t found = 0;
        for (auto match = pattern->find(listing); match; match = pattern->find(listing, match->end()))
            ++found;
        if (found != state.range(0))
            state.SkipWithError("the listing was not read in full");
    }
}

}

BENCHMARK(BM_ReportFiguresSamplePage);
BENCHMARK(BM_ReportFiguresSpanishPage);
BENCHMARK(BM_ReportFiguresTwoMegabytePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportFiguresTwoMegabyteSpanishPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportFiguresBlankRunPage)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanListing);
BENCHMARK(BM_PlanListingLongBlankName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanListingLong)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanListingLongOneSearchAtATime)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);
