#include "common/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

TEST(Random, RangesAreRespectedAndCovered) {
    EXPECT_EQ(RandomUInt64(42, 42), 42u);
    EXPECT_EQ(RandomUInt32(7, 7), 7u);
    EXPECT_EQ(RandomUInt64(UINT64_MAX, UINT64_MAX), UINT64_MAX);

    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t v = RandomUInt32(10, 17);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 17u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 8u);

    std::set<uint64_t> big;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t v = RandomUInt64(UINT64_MAX - 3, UINT64_MAX);
        ASSERT_GE(v, UINT64_MAX - 3);
        big.insert(v);
    }
    EXPECT_EQ(big.size(), 4u);
    // The full range must not loop or overflow.
    (void)RandomUInt64(0, UINT64_MAX);
    (void)RandomUInt32(0, UINT32_MAX);

    EXPECT_THROW(RandomUInt32(5, 4), std::invalid_argument);
    EXPECT_THROW(RandomUInt64(1, 0), std::invalid_argument);
}

TEST(Random, BytesInRange) {
    std::vector<uint8_t> buf(100000);
    RandomBytesInRange(buf.data(), buf.size(), 1, 255);
    for (uint8_t b : buf) ASSERT_NE(b, 0);

    RandomBytesInRange(buf.data(), 3000, 5, 7);
    std::set<uint8_t> seen(buf.begin(), buf.begin() + 3000);
    EXPECT_EQ(seen, (std::set<uint8_t>{5, 6, 7}));

    uint8_t untouched = 0x55;
    EXPECT_THROW(RandomBytesInRange(&untouched, 1, 9, 8), std::invalid_argument);
}

// A plain "byte % range" would put 112/256 of the draws below 56 for a range
// of 200; uniform draws put 56/200 there.
TEST(Random, BytesInRangeHaveNoModuloBias) {
    std::vector<uint8_t> buf(200000);
    RandomBytesInRange(buf.data(), buf.size(), 0, 199);
    size_t low = 0;
    for (uint8_t b : buf) {
        ASSERT_LE(b, 199);
        if (b < 56) ++low;
    }
    const double share = static_cast<double>(low) / static_cast<double>(buf.size());
    EXPECT_NEAR(share, 0.28, 0.01);
}

TEST(Random, StringsUseTheAlphabet) {
    const std::string alphabet = RandomStringAlphabet;
    ASSERT_EQ(alphabet.size(), 62u);
    const std::string s = RandomString(5000);
    ASSERT_EQ(s.size(), 5000u);
    std::set<char> seen(s.begin(), s.end());
    for (char c : seen) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_TRUE(RandomString(0).empty());
    EXPECT_NE(RandomString(32), RandomString(32));
}

TEST(Random, BytesAndNumber) {
    std::array<uint8_t, 32> a{};
    std::array<uint8_t, 32> b{};
    RandomBytes(a.data(), a.size());
    RandomFill(b.data(), b.size());
    EXPECT_NE(a, b);
    for (int i = 0; i < 200; ++i) {
        uint32_t n = 1000;
        RandomBytesAndNumber(a.data(), a.size(), 3, n);
        ASSERT_LE(n, 3u);
    }
    uint32_t n = 99;
    RandomBytesAndNumber(a.data(), a.size(), 0, n);
    EXPECT_EQ(n, 0u);
}
