#pragma once
// Keeps lines about events anyone may cause (datagrams from the network)
// within a budget: the first few of each second are logged, the rest only
// counted, and the count goes out as one summary line a minute.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    LogBudget(size_t perSecond, std::chrono::seconds summaryInterval)
        : m_perSecond(perSecond), m_summaryInterval(summaryInterval) {}

    // Whether the event at `now` may be logged; if not, it is counted.
    bool Allow(Clock::time_point now);
    // The events counted since the last summary when a summary is due (the
    // interval has passed since the first of them), which starts a new
    // count; 0 when none is due.
    uint64_t TakeSummary(Clock::time_point now);
    // When the next summary falls due; none while nothing is counted.
    std::optional<Clock::time_point> SummaryDue() const;

private:
    const size_t m_perSecond;
    const std::chrono::seconds m_summaryInterval;
    Clock::time_point m_secondStart{};
    size_t m_inSecond = 0;
    bool m_anyEvent = false;
    uint64_t m_suppressed = 0;
    Clock::time_point m_firstSuppressed{};
};
