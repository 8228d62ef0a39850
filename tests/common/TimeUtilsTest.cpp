#include <gtest/gtest.h>

#include "common/TimeUtils.h"

#include <cstdint>
#include <limits>

namespace {
constexpr uint64_t kEpoch = 116444736000000000ULL;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

TEST(TimeUtils, UnixNanosecondsToFileTime) {
    struct Case {
        int64_t ns;
        uint64_t fileTime;
    };
    const Case cases[] = {
        {0, kEpoch},
        {1000000000, 116444736010000000ULL},
        {99, kEpoch},                          // below one tick, truncated
        {100, kEpoch + 1},
        {-99, kEpoch},                         // truncated toward zero
        {-1000000000, kEpoch - 10000000},
        {1700000000123456789, 133444736001234567ULL},
        {kMax, kEpoch + static_cast<uint64_t>(kMax / 100)},
        {kMin, kEpoch - static_cast<uint64_t>(-(kMin / 100))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnixNsToFileTime(c.ns), c.fileTime) << c.ns;
    }
}

TEST(TimeUtils, FileTimeToUnixNanoseconds) {
    struct Case {
        uint64_t fileTime;
        int64_t ns;
    };
    const Case cases[] = {
        {kEpoch, 0},
        {kEpoch + 1, 100},
        {116444736010000000ULL, 1000000000},
        {kEpoch - 10000000, -1000000000},
        {133444736001234567ULL, 1700000000123456700},
        // Values a viewer may send that do not fit in 64-bit nanoseconds.
        {0, kMin},
        {std::numeric_limits<uint64_t>::max(), kMax},
        {0x8000000000000000ULL, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToUnixNs(c.fileTime), c.ns) << c.fileTime;
        if (c.ns != kMin && c.ns != kMax) {
            EXPECT_EQ(UnixNsToFileTime(c.ns), c.fileTime) << "round trip of " << c.fileTime;
        }
    }
}

TEST(TimeUtils, SplitsAndJoinsSecondsTruncatingTowardZero) {
    struct Case {
        int64_t ns;
        time_t seconds;
        long nanoseconds;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1500000000, 1, 500000000},
        {-1500000000, -1, -500000000},
        {999999999, 0, 999999999},
        {kMax, kMax / 1000000000, kMax % 1000000000},
    };
    for (const Case& c : cases) {
        const timespec ts = SplitNanoseconds(c.ns);
        EXPECT_EQ(ts.tv_sec, c.seconds) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nanoseconds) << c.ns;
        EXPECT_EQ(ToNanoseconds(ts.tv_sec, ts.tv_nsec), c.ns) << c.ns;
    }

    const timeval tv = SplitMicroseconds(-2500001);
    EXPECT_EQ(tv.tv_sec, -2);
    EXPECT_EQ(tv.tv_usec, -500001);
    const timeval tv2 = SplitMicroseconds(2500000);
    EXPECT_EQ(tv2.tv_sec, 2);
    EXPECT_EQ(tv2.tv_usec, 500000);
}

TEST(TimeUtils, ToNanosecondsSaturatesInsteadOfOverflowing) {
    EXPECT_EQ(ToNanoseconds(kMax / 1000000000, 999999999), kMax);
    EXPECT_EQ(ToNanoseconds(kMax, 0), kMax);
    EXPECT_EQ(ToNanoseconds(kMin, 0), kMin);
    EXPECT_EQ(ToNanoseconds(kMin / 1000000000, -999999999), kMin);
}

TEST(TimeUtils, SixtyFourBitHalves) {
    EXPECT_EQ(MakeUInt64(0x89abcdefu, 0x01234567u), 0x0123456789abcdefULL);
    EXPECT_EQ(LowPart(0x0123456789abcdefULL), 0x89abcdefu);
    EXPECT_EQ(HighPart(0x0123456789abcdefULL), 0x01234567u);
    EXPECT_EQ(MakeUInt64(LowPart(kEpoch), HighPart(kEpoch)), kEpoch);
    EXPECT_EQ(HighPart(kEpoch), 0x019DB1DEu);
    EXPECT_EQ(LowPart(kEpoch), 0xD53E8000u);
}
