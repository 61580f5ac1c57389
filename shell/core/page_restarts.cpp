/*
 * Keeps the time a page was scheduled to load again and the last wait, and derives the next wait
 * from both.
 */
#include "page_restarts.hpp"

#include <algorithm>

namespace shell::detail {

std::chrono::seconds PageRestarts::delay_after_end(Clock::time_point now)
{
    std::chrono::seconds delay { 0 };
    if (m_loaded_again && now - *m_loaded_again < STEADY)
        delay = m_last_delay.count() == 0 ? std::chrono::seconds { 1 } : std::min(m_last_delay * 2, MAX_DELAY);
    m_last_delay = delay;
    // The STEADY window counts from the reload, not from the end. Ends 10 s after each reload wait
    // 1, 2, 4 s and so on, capped at 300.
    m_loaded_again = now + delay;
    return delay;
}

}
