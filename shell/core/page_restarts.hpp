#pragma once
// How soon a page whose web process ended is loaded again.

#include <chrono>
#include <optional>

namespace shell::detail {

// The first end is answered at once. An end that comes soon after the page was
// loaded again waits twice as long as the one before it, up to MAX_DELAY: a page
// that cannot stay up costs one start of a web process now and then, never a loop
// of them. A page that stayed up for STEADY starts afresh.
class PageRestarts {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds STEADY { 60 };
    static constexpr std::chrono::seconds MAX_DELAY { 300 };

    // For an end at `now`: how long to wait before loading the page again.
    std::chrono::seconds delay_after_end(Clock::time_point now);

private:
    std::optional<Clock::time_point> m_loaded_again;
    std::chrono::seconds m_last_delay { 0 };
};

}
