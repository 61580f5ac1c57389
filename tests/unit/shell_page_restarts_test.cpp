// How soon a page whose web process ended is loaded again: at once, then backing
// off while the ends keep coming soon after each restart.

#include <gtest/gtest.h>

#include <vector>

#include "../../shell/core/page_restarts.hpp"

namespace {

using shell::detail::PageRestarts;

struct End {
    int at_seconds;     // since the first start
    int delay_seconds;  // expected wait before the page is loaded again
};

struct Case {
    char const* name;
    std::vector<End> ends;
};

// A restart is "soon" when the next end comes less than a minute after the page was
// loaded again, that is after the end plus its wait.
Case const CASES[] = {
    { "a single end is answered at once", { { 30, 0 } } },
    { "ends a minute or more apart are each answered at once", { { 0, 0 }, { 60, 0 }, { 3600, 0 }, { 3661, 0 } } },
    { "ends that keep coming double the wait up to five minutes",
        { { 0, 0 }, { 1, 1 }, { 3, 2 }, { 6, 4 }, { 11, 8 }, { 20, 16 }, { 37, 32 }, { 70, 64 }, { 135, 128 }, { 264, 256 },
            { 521, 300 }, { 822, 300 } } },
    { "the minute is counted from the restart, not from the end before",
        // Reloaded at 0, at 11 (10 + 1) and at 72 (70 + 2): 70 is 59 s after the restart at 11.
        { { 0, 0 }, { 10, 1 }, { 70, 2 }, { 131, 4 } } },
    { "a page that stayed up a minute after its restarts starts afresh",
        // Reloaded at 10 + 1 = 11; an end at 71 is a minute after it.
        { { 0, 0 }, { 10, 1 }, { 71, 0 }, { 72, 1 }, { 80, 2 } } },
};

TEST(ShellPageRestarts, WaitsLongerWhileThePageKeepsEndingSoonAfterARestart)
{
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        PageRestarts restarts;
        auto const start = PageRestarts::Clock::time_point {} + std::chrono::hours(1);
        std::vector<int> delays;
        std::vector<int> expected;
        for (auto const& end : c.ends) {
            delays.push_back(static_cast<int>(restarts.delay_after_end(start + std::chrono::seconds(end.at_seconds)).count()));
            expected.push_back(end.delay_seconds);
        }
        EXPECT_EQ(delays, expected);
    }
}

}
