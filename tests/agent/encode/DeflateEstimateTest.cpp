// The bounded zlib size estimate answers every "at most N bytes?" as the
// full compress2 size does, also when asked with growing bounds.

#include <zlib.h>

#include <gtest/gtest.h>

#include "agent/encode/DeflateEstimate.h"
#include "tests/agent/TestImages.h"

namespace {

// compress2's size at level 1 with room bytes, or 0 when it does not fit.
uint64_t FullSize(const std::vector<uint8_t>& input, uint64_t room)
{
    std::vector<uint8_t> out(room + 1);
    uLongf size = static_cast<uLongf>(room);
    if (compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), DeflateEstimate::kLevel) != Z_OK)
        return 0;
    return size;
}

std::vector<std::pair<const char*, std::vector<uint8_t>>> Inputs()
{
    std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs;
    inputs.emplace_back("empty", std::vector<uint8_t>{});
    inputs.emplace_back("zeros", std::vector<uint8_t>(300000, 0));
    TestImage desktop(400, 300);
    desktop.PaintDesktop();
    inputs.emplace_back("desktop", desktop.Bytes());
    TestImage grain(400, 300);
    grain.PaintGrain({0, 0, 400, 300}, 3, 6);
    inputs.emplace_back("grainy photo", grain.Bytes());
    TestImage noise(200, 150);
    noise.PaintNoise({0, 0, 200, 150});
    inputs.emplace_back("noise", noise.Bytes());
    return inputs;
}

}  // namespace

TEST(DeflateEstimateTest, AnswersAsTheFullSizeForEveryBound)
{
    for (const auto& [what, input] : Inputs()) {
        SCOPED_TRACE(what);
        const uint64_t bigRoom = input.size() * 2 + 1024;
        const uint64_t size = FullSize(input, bigRoom);
        ASSERT_GT(size, 0u);
        for (uint64_t bound : {uint64_t{0}, uint64_t{1}, size - 1, size, size + 1, uint64_t{8192}, bigRoom}) {
            SCOPED_TRACE(bound);
            DeflateEstimate estimate(input, bigRoom);
            EXPECT_EQ(estimate.FitsIn(bound), size <= bound);
        }
        // Growing bounds continue one stream and end with the full size.
        DeflateEstimate estimate(input, bigRoom);
        for (uint64_t bound : {size / 3, size - 1}) EXPECT_FALSE(estimate.FitsIn(bound)) << bound;
        EXPECT_TRUE(estimate.FitsIn(size));
        EXPECT_EQ(estimate.Size(), size);
        EXPECT_TRUE(estimate.FitsIn(size + 10));
        EXPECT_FALSE(estimate.FitsIn(size - 1));
        // Less room than the output answers no, as compress2 with that room fails.
        DeflateEstimate tight(input, size - 1);
        EXPECT_FALSE(tight.FitsIn(bigRoom));
        EXPECT_EQ(FullSize(input, size - 1), 0u);
        EXPECT_EQ(FullSize(input, size), size);
        DeflateEstimate exact(input, size);
        EXPECT_TRUE(exact.FitsIn(bigRoom));
    }
}
