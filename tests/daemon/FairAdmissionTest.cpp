#include "daemon/FairAdmission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Candidate = FairAdmission::Candidate;

const FairAdmission::Clock::time_point t0{};
constexpr int kNothing = FairAdmission::kNothingReceived;
constexpr int kBytes = FairAdmission::kBytesReceived;
constexpr int kHello = FairAdmission::kBytesReceived + 1;
constexpr int kAuthStage1 = FairAdmission::kBytesReceived + 2;

TEST(FairAdmissionTest, ClosesTheLeastAdvancedThenTheOldest) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        size_t victim;
    };
    const std::vector<Case> cases = {
        {"one silent newcomer among stalled Hellos", {{kHello, t0}, {kNothing, t0 + 5s}, {kHello, t0 + 1s}}, 1},
        {"oldest of the silent ones", {{kNothing, t0 + 2s}, {kNothing, t0 + 1s}, {kNothing, t0 + 3s}}, 1},
        {"silent before bytes that passed no step", {{kBytes, t0}, {kNothing, t0 + 9s}}, 1},
        {"garbage before a stalled Hello", {{kHello, t0}, {kBytes, t0 + 9s}}, 1},
        {"a stalled Hello before a viewer that answered the challenge",
         {{kAuthStage1, t0}, {kHello, t0 + 9s}, {kAuthStage1, t0 + 1s}}, 1},
        {"a tie in both: the first listed", {{kHello, t0 + 1s}, {kHello, t0 + 1s}}, 0},
        {"only one", {{kAuthStage1, t0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FairAdmission::PickLeastAdvanced(c.candidates), c.victim);
    }
    EXPECT_EQ(FairAdmission::PickLeastAdvanced({}), std::nullopt);
}

// A flood costs one line per burst; a burst that goes on is logged again
// each minute with what it closed meanwhile, and a quiet spell ends it.
TEST(FairAdmissionTest, OneLogLinePerEvictionBurst) {
    FairAdmission admission;
    auto now = t0 + 1000s;
    EXPECT_TRUE(admission.NoteEviction(now));
    EXPECT_EQ(admission.EvictionsBefore(), 0u);
    int lines = 0;
    // 50 a second for 150 s.
    for (int i = 1; i < 50 * 150; ++i) {
        now += 20ms;
        if (admission.NoteEviction(now)) {
            ++lines;
            EXPECT_EQ(admission.EvictionsBefore(), 50u * 60) << i;
        }
    }
    EXPECT_EQ(lines, 2) << "at 60 s and 120 s";
    // After a quiet spell the next eviction begins a new burst and reports
    // the rest of the old one (30 s at 50 a second).
    now += FairAdmission::kBurstQuiet;
    EXPECT_TRUE(admission.NoteEviction(now));
    EXPECT_EQ(admission.EvictionsBefore(), 50u * 30);
    now += FairAdmission::kBurstQuiet - 1s;
    EXPECT_FALSE(admission.NoteEviction(now));
}

}  // namespace
