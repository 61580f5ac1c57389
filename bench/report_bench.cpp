// How long reading the figures of a battery report and a plan listing takes,
// on the sample page and on a page grown to the size of a long usage history.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/file.hpp"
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

void BM_PlanListing(benchmark::State& state)
{
    std::string listing = sample("list-en.txt");
    for (auto _ : state)
        benchmark::DoNotOptimize(velmora::parse_power_plan_list(listing));
}

}

BENCHMARK(BM_ReportFiguresSamplePage);
BENCHMARK(BM_ReportFiguresSpanishPage);
BENCHMARK(BM_ReportFiguresTwoMegabytePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReportFiguresTwoMegabyteSpanishPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanListing);
