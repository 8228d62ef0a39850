// The capture loop on a real Xvfb, with and without the DAMAGE extension:
// what a still screen costs, that a change still arrives, that the ladder
// counts only frames sent, and that the rectangles of one grab go together.

#include <cmath>

#include <gtest/gtest.h>

#include "agent/capture/ChangedTiles.h"
#include "agent/encode/IImageEncoder.h"
#include "tests/agent/CaptureHarness.h"
#include "tests/agent/ViewerPicture.h"

namespace capture_loop {

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;
constexpr int kTurnsPerSecond = 70;
constexpr int64_t kStillNs = 20LL * 1000000000;
constexpr uint32_t kBackground = 0x203040;

using Frames = std::vector<std::vector<uint8_t>>;

ParsedFrameHeader Header(const std::vector<uint8_t>& frame)
{
    ParsedFrameHeader h;
    std::string error;
    ViewerPicture::ParseHeader(frame, h, error);
    return h;
}

double Psnr(const ViewerPicture& picture, const std::vector<uint32_t>& pixels)
{
    double squared = 0;
    for (uint32_t y = 0; y < picture.Height(); ++y)
        for (uint32_t x = 0; x < picture.Width(); ++x)
            for (int shift : {0, 8, 16}) {
                const double d = static_cast<double>((picture.At(x, y) >> shift) & 0xFF) -
                                 ((pixels[static_cast<size_t>(y) * picture.Width() + x] >> shift) & 0xFF);
                squared += d * d;
            }
    const double mse = squared / (3.0 * picture.Width() * picture.Height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A grainy picture that slides by offset pixels: what a video looks like.
std::vector<uint32_t> AnimationPicture(unsigned offset)
{
    std::vector<uint32_t> pixels(size_t{kWidth} * kHeight);
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            const unsigned u = x + offset;
            const uint32_t grain = (u * 7919u + y * 104729u) % 13u;
            const uint32_t r = (u * 3 + y + grain) & 0xFF;
            const uint32_t g = (u + y * 2 + grain * 2) & 0xFF;
            const uint32_t b = ((u ^ y) / 4 + grain) & 0xFF;
            pixels[size_t{y} * kWidth + x] = r << 16 | g << 8 | b;
        }
    return pixels;
}

bool IsFull(const Rect& r) { return r.left == 0 && r.top == 0 && r.right == kWidth && r.bottom == kHeight; }

class CaptureLoopTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        std::string why;
        m_h = CaptureHarness::Start(kWidth, kHeight, GetParam(), &why);
        if (!m_h) GTEST_SKIP() << why;
    }
    bool Damage() const { return GetParam(); }
    CaptureHarness& H() { return *m_h; }
    std::vector<uint32_t> Screen() { return H().Probe().Pixels(0, 0, kWidth, kHeight); }
    // Draws through the probe and lets the capture's queue catch up.
    void Fill(int x, int y, unsigned w, unsigned h, uint32_t rgb)
    {
        H().Probe().Fill(x, y, w, h, rgb);
        H().SyncCapture();
    }
    bool ApplyAll(const Frames& frames, uint8_t format)
    {
        for (const auto& f : frames) {
            if (!m_picture.Apply(f, format)) {
                ADD_FAILURE() << m_picture.Error();
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<CaptureHarness> m_h;
    ViewerPicture m_picture;
};

std::string ServerName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Damage" : "Polling"; }


TEST_P(CaptureLoopTest, StillScreenSendsAndGrabsNothingAndTheLadderStays)
{
    H().Probe().PaintPattern(kWidth, kHeight);
    H().SyncCapture();
    H().Resume(7, 80, true);  // JPEG-80 with the ladder on
    // A slow whole frame: once the only frame of the first rate sample.
    H().SetGrabCost(300000000);
    const Frames first = H().Turn();
    H().SetGrabCost(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(Header(first[0]).whole, 1u);
    ASSERT_TRUE(ApplyAll(first, 7));
    ASSERT_EQ(H().Grabs().size(), 1u);

    // 20 s of a still screen: a rate of empty turns once made the ladder
    // climb a step (a whole frame each) every 7 s. With DAMAGE the loop
    // sleeps from one full comparison to the next instead of turning 70
    // times a second.
    const int64_t start = H().Now();
    size_t frames = 0;
    int turns = 0;
    while (H().Now() - start < kStillNs) {
        frames += H().Turn().size();
        if (++turns == 1) {
            EXPECT_EQ(H().Grabs().size(), Damage() ? 1u : 2u);
        }
    }
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(H().Capture().Encoder().GetFormat(), 7);
    if (Damage()) {
        // Only the full comparison that runs once a second (the last turn
        // may wait for one more after the 20 s).
        EXPECT_LE(H().Grabs().size(), 1u + 21u);
        EXPECT_GE(H().Grabs().size(), 1u + 19u);
        for (const Rect& r : H().Grabs()) EXPECT_TRUE(IsFull(r));
        EXPECT_LE(turns, 2 * 21 + 2);
        EXPECT_GE(H().IdleWaits(), 19);
    } else {
        EXPECT_GE(turns, 20 * kTurnsPerSecond);
        EXPECT_LE(turns, 20 * kTurnsPerSecond + 1);
        EXPECT_EQ(H().Grabs().size(), 1u + turns);
        EXPECT_EQ(H().IdleWaits(), 0);
    }

    // A change after the still period arrives in the next turn, and with
    // DAMAGE only its part of the screen is grabbed.
    H().Grabs().clear();
    Fill(130, 60, 40, 30, 0xFF2020);
    const int64_t drawn = H().Now();
    const Frames change = H().Turn();
    // The drawing ended the sleep: the frame goes out in this turn.
    EXPECT_LE(H().Now() - drawn, 2 * FrameRateMeter::kFramePeriodNs);
    ASSERT_FALSE(change.empty());
    for (const auto& f : change) EXPECT_EQ(Header(f).whole, 0u);
    ASSERT_TRUE(ApplyAll(change, 7));
    EXPECT_GT(Psnr(m_picture, Screen()), 30.0);
    ASSERT_EQ(H().Grabs().size(), 1u);
    if (Damage()) {
        const Rect& g = H().Grabs()[0];
        EXPECT_LE(g.left, 130);
        EXPECT_LE(g.top, 60);
        EXPECT_GE(g.right, 170);
        EXPECT_GE(g.bottom, 90);
        EXPECT_LE(g.Width() * g.Height(), 75 * 50);
    }
}

TEST_P(CaptureLoopTest, BoxMovedAcrossTileBordersArrivesWholeInOneTurn)
{
    Fill(0, 0, kWidth, kHeight, kBackground);
    Fill(20, 40, 30, 30, 0x20FF20);
    H().Resume(16);  // exact, so the picture must equal the screen
    ASSERT_TRUE(ApplyAll(H().Turn(), 16));
    ASSERT_EQ(m_picture.Differences(Screen()), 0u);

    // Erase and redraw elsewhere: two rectangles that do not touch, across
    // the tile borders at x 125 and y 50.
    for (int step = 0; step < 3; ++step) {
        const int from = 20 + step * 100;
        H().Probe().Fill(from, 40, 30, 30, kBackground);
        H().Probe().Fill(from + 100 - (step == 2 ? 100 : 0), 40, 30, 30, 0x20FF20);
        H().SyncCapture();
        const Frames frames = H().Turn();
        ASSERT_TRUE(ApplyAll(frames, 16));
        EXPECT_EQ(m_picture.Differences(Screen()), 0u) << "step " << step << ", " << frames.size() << " frames";
    }
}

// The same drawing seen with DAMAGE and by polling gives the same bytes.
TEST(CaptureLoopDamageTest, FramesEqualThoseOfThePollingLoop)
{
    std::string why;
    for (uint8_t format : {16, 18, 7}) {
        SCOPED_TRACE(static_cast<int>(format));
        auto damage = CaptureHarness::Start(kWidth, kHeight, true, &why);
        auto polling = CaptureHarness::Start(kWidth, kHeight, false, &why);
        if (!damage || !polling) GTEST_SKIP() << why;
        std::vector<Frames> seen(2);
        int i = 0;
        for (CaptureHarness* h : {damage.get(), polling.get()}) {
            Frames& all = seen[i++];
            auto draw = [&](int x, int y, unsigned w, unsigned hh, uint32_t rgb) { h->Probe().Fill(x, y, w, hh, rgb); };
            auto turns = [&] {
                h->SyncCapture();
                for (int t = 0; t < 2; ++t)
                    for (auto& f : h->Turn()) all.push_back(std::move(f));
            };
            h->Probe().PaintPattern(kWidth, kHeight);
            h->Resume(format);
            turns();
            draw(10, 10, 30, 20, 0xFF0000);
            turns();
            draw(200, 150, 60, 60, 0x00FF00);
            draw(12, 200, 5, 5, 0x0000FF);
            turns();
            draw(kWidth - 1, kHeight - 1, 1, 1, 0x123456);
            draw(49, 49, 2, 2, 0xFFFFFF);
            turns();
            // Drawn over with what was there: damage, but no change.
            draw(200, 150, 60, 60, 0x00FF00);
            turns();
            h->Probe().PutPixels(40, 30, 200, 150, AnimationPicture(3));
            turns();
        }
        ASSERT_EQ(seen[0].size(), seen[1].size());
        for (size_t f = 0; f < seen[0].size(); ++f) EXPECT_TRUE(seen[0][f] == seen[1][f]) << "frame " << f;
        EXPECT_GE(seen[0].size(), 6u);
    }
}

// A box that moves every 20 ms, as a dragged window does, drawn while the
// loop sleeps: each step is grabbed as soon as it is drawn, not a frame
// period after the empty turn before the sleep. Wakes that find nothing to
// grab still leave a frame period between turns.
TEST(CaptureLoopDamageTest, DrawingWakesTheLoopForAGrabAtOnceAndEmptyWakesDoNotSpin)
{
    std::string why;
    auto h = CaptureHarness::Start(kWidth, kHeight, true, &why);
    if (!h) GTEST_SKIP() << why;
    h->Probe().Fill(0, 0, kWidth, kHeight, kBackground);
    h->SyncCapture();
    h->Resume(16);
    ViewerPicture picture;
    ASSERT_TRUE(picture.Apply(h->Turn().at(0), 16));

    constexpr int64_t kMs = 1000000;
    int x = 10;
    for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        const int64_t delay = step % 2 == 0 ? 20 * kMs : 1 * kMs;
        int64_t drawnAt = -1;
        const size_t grabsBefore = h->GrabTimes().size();
        h->DuringIdleWait([&] {
            h->Advance(delay);
            h->Probe().Fill(x, 100, 40, 40, kBackground);
            x += 30;
            h->Probe().Fill(x, 100, 40, 40, 0x20FF20);
            h->SyncCapture();
            drawnAt = h->Now();
            return false;
        });
        Frames frames;
        for (int turn = 0; turn < 3 && frames.empty(); ++turn) frames = h->Turn();
        ASSERT_GE(drawnAt, 0) << "the loop never slept";
        ASSERT_FALSE(frames.empty());
        for (const auto& f : frames) ASSERT_TRUE(picture.Apply(f, 16)) << picture.Error();
        EXPECT_EQ(picture.Differences(h->Probe().Pixels(0, 0, kWidth, kHeight)), 0u);
        ASSERT_EQ(h->GrabTimes().size(), grabsBefore + 1);
        EXPECT_EQ(h->GrabTimes().back(), drawnAt);
        EXPECT_GE(h->GrabTimes().back() - h->GrabTimes()[grabsBefore - 1], FrameRateMeter::kFramePeriodNs);
    }

    // Woken ten times with nothing drawn (a request of the viewer, damage
    // on another monitor): a frame period for each wake. The first turn,
    // right after the last grab, goes straight to the sleep.
    ASSERT_TRUE(h->Turn().empty());
    const int64_t start = h->Now();
    int wakes = 0;
    for (int turn = 0; turn < 10; ++turn) {
        h->DuringIdleWait([&] {
            ++wakes;
            return true;
        });
        EXPECT_TRUE(h->Turn().empty());
    }
    EXPECT_EQ(wakes, 10);
    EXPECT_GE(h->Now() - start, 10 * FrameRateMeter::kFramePeriodNs);
}

// A video at the automatic ladder, from JPEG-80: every frame goes out in a
// JPEG form, also once the ladder reached RGB24-LOSSY.
TEST(CaptureLoopDamageTest, AnimationAtTheAutomaticLadderGoesOutAsJpeg)
{
    std::string why;
    auto h = CaptureHarness::Start(kWidth, kHeight, true, &why);
    if (!h) GTEST_SKIP() << why;
    h->Resume(7, 80, true);
    std::vector<size_t> produced(20);
    for (int turn = 0; turn < 18 * kTurnsPerSecond; ++turn) {
        h->Probe().PutPixels(0, 0, kWidth, kHeight, AnimationPicture(static_cast<unsigned>(turn) * 4));
        h->SyncCapture();
        for (const auto& f : h->Turn()) ++produced[std::min<size_t>(Header(f).format, 19)];
    }
    for (size_t f = 0; f < produced.size(); ++f) {
        const bool jpeg = (f >= 7 && f <= 12) || f == 17;
        if (!jpeg) {
            EXPECT_EQ(produced[f], 0u) << "format " << f;
        }
    }
    EXPECT_GT(produced[17], 0u);  // it did reach the top of the ladder
}

// An animation that keeps up at the 70/s cap reads 70/s whatever its
// frames cost; the ladder steps up only when they left half the period
// unused.
TEST(CaptureLoopDamageTest, TheLadderStepsUpOnlyWhenFramesLeaveRoomForACostlierFormat)
{
    struct Case {
        int64_t grabCostNs;
        uint8_t format;  // after 8 s of animation from JPEG-80
    };
    for (const Case c : {Case{10000000, 7}, Case{3000000, 12}}) {
        SCOPED_TRACE(c.grabCostNs);
        std::string why;
        auto h = CaptureHarness::Start(kWidth, kHeight, true, &why);
        if (!h) GTEST_SKIP() << why;
        h->SetGrabCost(c.grabCostNs);
        h->Resume(7, 80, true);
        const int64_t end = h->Now() + 8LL * 1000000000;
        for (unsigned turn = 0; h->Now() < end; ++turn) {
            h->Probe().Fill(0, 0, kWidth, kHeight, turn % 2 ? 0x102030 : 0x304050);
            h->SyncCapture();
            h->Turn();
        }
        EXPECT_EQ(h->Capture().Encoder().GetFormat(), c.format);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureLoopTest, ::testing::Values(true, false), ServerName);

}  // namespace capture_loop
