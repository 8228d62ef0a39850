#include "daemon/LogBudget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// 1000 events a second for 150 s: 5 lines a second, and one summary a
// minute counting the rest; a quiet spell then takes the remainder.
TEST(LogBudgetTest, FirstFewASecondThenOneSummaryAMinute) {
    LogBudget budget(5, 60s);
    auto now = LogBudget::Clock::time_point{} + 100s;
    uint64_t logged = 0;
    uint64_t summarised = 0;
    int summaries = 0;
    for (int i = 0; i < 150'000; ++i) {
        logged += budget.Allow(now) ? 1 : 0;
        if (const uint64_t n = budget.TakeSummary(now)) {
            ++summaries;
            summarised += n;
            // A minute of 995 a second, give or take the events of the
            // millisecond the minute ends in.
            EXPECT_GE(n, 60u * 995) << i;
            EXPECT_LE(n, 60u * 995 + 5) << i;
        }
        now += 1ms;
    }
    EXPECT_EQ(logged, 150u * 5);
    EXPECT_EQ(summaries, 2);
    EXPECT_EQ(budget.TakeSummary(now), 0u) << "the last count is not a minute old yet";
    now += 60s;
    const uint64_t rest = budget.TakeSummary(now);
    EXPECT_EQ(logged + summarised + rest, 150'000u);
    EXPECT_EQ(budget.TakeSummary(now + 120s), 0u) << "nothing left to report";
    // A quiet network logs every event again.
    EXPECT_TRUE(budget.Allow(now));
}

// The discovery listener sleeps until SummaryDue: it must name the very
// moment TakeSummary gives the count, and nothing while none is counted,
// or the summary line would come late or the listener wake for nothing.
TEST(LogBudgetTest, SummaryDueNamesTheMomentTheSummaryComes) {
    LogBudget budget(2, 60s);
    auto now = LogBudget::Clock::time_point{} + 100s;
    EXPECT_FALSE(budget.SummaryDue());
    EXPECT_TRUE(budget.Allow(now));
    EXPECT_TRUE(budget.Allow(now));
    EXPECT_FALSE(budget.SummaryDue()) << "every event so far was logged";
    const auto firstCounted = now + 10ms;
    EXPECT_FALSE(budget.Allow(firstCounted));
    EXPECT_FALSE(budget.Allow(firstCounted + 5ms));
    ASSERT_TRUE(budget.SummaryDue());
    const auto due = *budget.SummaryDue();
    EXPECT_EQ(due, firstCounted + 60s) << "counted from the first event not logged";
    EXPECT_EQ(budget.TakeSummary(due - 1ms), 0u);
    EXPECT_EQ(budget.TakeSummary(due), 2u);
    EXPECT_FALSE(budget.SummaryDue()) << "nothing left to report";
}

}  // namespace
