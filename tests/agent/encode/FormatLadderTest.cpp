// The frame pacing, the frame-rate samples and the automatic format ladder.

#include <gtest/gtest.h>

#include "agent/encode/FormatLadder.h"
#include "agent/encode/FrameRateMeter.h"
#include "agent/encode/IImageEncoder.h"

namespace {

class LadderEncoder : public IImageEncoder {
public:
    void Init(uint32_t, uint32_t, uint32_t) override {}
    void EncodeChangedRegion(const ImageView&, const Rect&, std::vector<uint8_t>&) override {}
    void EncodeFullFrame(const ImageView&, std::vector<uint8_t>&) override {}
    void SetAdaptive(bool a) override { adaptive = a; }
    bool IsAdaptive() const override { return adaptive; }
    uint8_t GetFormat() const override { return format; }
    void SetEncodingMethod(uint8_t f) override { format = f; }
    void SetQuality(uint32_t q) override { quality = q; }

    bool adaptive = true;
    uint8_t format = 5;
    uint32_t quality = 40;
};

// A clock that only moves when the loop works or sleeps.
struct FakeTime {
    int64_t now = 1000000000;
    std::vector<int64_t> sleeps;
    FrameRateMeter Meter()
    {
        return FrameRateMeter([this] { return now; },
                              [this](int64_t until) {
                                  sleeps.push_back(until - now);
                                  now = until;
                              });
    }
};

}  // namespace

TEST(FormatLadderTest, StepsUpToLossyAndDownToJpeg40AndNoFurther)
{
    LadderEncoder e;
    e.format = 7;
    EXPECT_TRUE(SwitchToHigherFormat(e));
    EXPECT_EQ(e.format, 12);
    EXPECT_EQ(e.quality, 90u);
    EXPECT_TRUE(SwitchToHigherFormat(e));
    EXPECT_EQ(e.format, 18);
    EXPECT_EQ(e.quality, 90u);  // kept
    EXPECT_FALSE(SwitchToHigherFormat(e));
    EXPECT_EQ(e.format, 18);

    const std::vector<std::pair<uint8_t, uint32_t>> down = {{12, 90}, {7, 80}, {8, 70}, {9, 60}, {10, 50}, {11, 40}};
    for (const auto& [format, quality] : down) {
        EXPECT_TRUE(SwitchToLowerFormat(e));
        EXPECT_EQ(e.format, format);
        EXPECT_EQ(e.quality, quality);
    }
    EXPECT_FALSE(SwitchToLowerFormat(e));
    EXPECT_EQ(e.format, 11);

    for (uint8_t other : {1, 3, 5, 13, 16}) {
        e.format = other;
        EXPECT_FALSE(IsLadderFormat(other));
        EXPECT_FALSE(SwitchToHigherFormat(e));
        EXPECT_FALSE(SwitchToLowerFormat(e));
        EXPECT_EQ(e.format, other);
    }
    EXPECT_EQ(JpegQuality(6), 0);
    EXPECT_EQ(JpegQuality(13), 0);
}

TEST(FrameRateMeterTest, PacesToSeventyFramesASecondCountingTheWholePeriod)
{
    FakeTime t;
    FrameRateMeter meter = t.Meter();
    meter.Start();
    meter.StartWarmUp();
    // Work of 2 ms a frame: each frame waits out the rest of its 1/70 s.
    for (int i = 0; i < 700; ++i) {
        t.now += 2000000;
        meter.GetUpdatedFps(true);
    }
    const double seconds = (t.now - 1000000000) / 1e9;
    EXPECT_NEAR(700 / seconds, 70.0, 0.01);
    for (int64_t s : t.sleeps) EXPECT_EQ(s, FrameRateMeter::kFramePeriodNs - 2000000);

    // Work longer than a period: no sleep at all.
    t.sleeps.clear();
    for (int i = 0; i < 10; ++i) {
        t.now += 20000000;
        meter.GetUpdatedFps(true);
    }
    EXPECT_TRUE(t.sleeps.empty());
}

// The share of the frames' time spent working: what a rate at the cap
// cannot show. Sleeps for damage count neither as work nor as frame time.
TEST(FrameRateMeterTest, BusyShareIsTheWorkOfTheFramesWithoutPacingOrSleeps)
{
    struct Case {
        int64_t workNs;
        double share;
    };
    for (const Case c : {Case{2000000, 0.14}, Case{10000000, 0.70}, Case{20000000, 1.0}}) {
        SCOPED_TRACE(c.workNs);
        FakeTime t;
        FrameRateMeter meter = t.Meter();
        meter.Start();
        EXPECT_EQ(meter.BusyShare(), 1.0);
        for (int i = 0; i < 140; ++i) {
            if (i % 3 == 0) {
                // A turn without a grab, then a long sleep until damage.
                meter.GetUpdatedFps(false, false);
                t.now += 500000000;
                meter.RestartPeriod();
            }
            t.now += c.workNs;
            meter.GetUpdatedFps(true);
        }
        EXPECT_NEAR(meter.BusyShare(), c.share, 0.01);
    }
}

TEST(FrameRateMeterTest, NoSampleDuringWarmUpThenAnAverageOfTheLastEight)
{
    FakeTime t;
    FrameRateMeter meter = t.Meter();
    meter.Start();
    meter.StartWarmUp();
    double fps = -1.0;
    int frames = 0;
    // 100 ms frames: 10 a second.
    while (fps < 0.0) {
        t.now += 100000000;
        fps = meter.GetUpdatedFps(true);
        ++frames;
    }
    EXPECT_GE(frames, 70);  // 7 s of warm-up
    EXPECT_NEAR(fps, 10.0, 0.5);
    // Faster frames move the average only over several samples.
    for (int i = 0; i < 3; ++i) {
        t.now += 50000000;
        fps = meter.GetUpdatedFps(true);
    }
    EXPECT_LT(fps, 0.0);  // under 250 ms since the last sample
    for (int i = 0; i < 200; ++i) {
        t.now += 25000000;
        const double f = meter.GetUpdatedFps(true);
        if (f > 0.0) fps = f;
    }
    EXPECT_NEAR(fps, 40.0, 0.5);
}
