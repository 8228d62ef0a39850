// Formats 13, 14 and 18: the choice between JPEG and delta per region, and
// the reference image that must stay what the viewer shows.

#include "agent/encode/PixelConverters.h"

#include "tests/agent/EncoderHarness.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <turbojpeg.h>

#include <cmath>

namespace {

uint32_t RefPixel(const ImageEncoder& e, const TestImage& image, uint32_t x, uint32_t y)
{
    const uint8_t* p = &e.Reference()[static_cast<size_t>(y) * image.Stride() + x * 4];
    return static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
}

// Pixels where the reference and the viewer's picture disagree; format 14
// compares the 3-3-2 values the viewer's run-length regions carry.
size_t ReferenceMismatches(EncoderHarness& h, const TestImage& image, uint8_t format)
{
    size_t bad = 0;
    for (uint32_t y = 0; y < image.Height(); ++y)
        for (uint32_t x = 0; x < image.Width(); ++x) {
            const uint32_t ref = RefPixel(h.Encoder(), image, x, y);
            const uint32_t seen = h.Viewer().At(x, y);
            bad += format == 14 ? Pixels::Rgb332(ref) != Pixels::Rgb332(seen) : ref != seen;
        }
    return bad;
}

std::vector<uint16_t> WordsOf(const std::vector<uint8_t>& frame)
{
    std::vector<uint16_t> words;
    for (size_t i = 60; i + 1 < frame.size(); i += 2) words.push_back(static_cast<uint16_t>(frame[i] | frame[i + 1] << 8));
    return words;
}

int SubsamplingOfPayload(const std::vector<uint8_t>& frame)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, samp = -1, cs = 0;
    tjDecompressHeader3(tj, frame.data() + 60, frame.size() - 60, &w, &h, &samp, &cs);
    tjDestroy(tj);
    return samp;
}

TEST(AdaptiveProducersTest, WholeFramesAreJpegNamingTheFormUsed)
{
    TestImage image(200, 120);
    image.PaintDesktop();
    struct Case {
        uint8_t format, produced;
        int subsampling;
    };
    for (const Case c : {Case{13, 13, TJSAMP_GRAY}, Case{14, 14, TJSAMP_422}, Case{18, 17, TJSAMP_422}}) {
        EncoderHarness h(c.format);
        ASSERT_TRUE(h.Whole(image));
        EXPECT_EQ(h.Produced(), c.produced);
        EXPECT_EQ(h.LastFrame()[45], 1);
        EXPECT_EQ(SubsamplingOfPayload(h.LastFrame()), c.subsampling);
    }
}

TEST(AdaptiveProducersTest, Format18UnchangedRegionIsOneUnchangedRun)
{
    TestImage image(400, 300);
    image.PaintDesktop();
    EncoderHarness h(18);
    ASSERT_TRUE(h.Whole(image));
    // After a JPEG whole frame the reference is the decoded JPEG; make the
    // grabbed pixels equal to it so that nothing differs.
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x) image.Set(x, y, RefPixel(h.Encoder(), image, x, y));
    // The unused byte of a decoded pixel is the decoder's; take it too.
    std::copy(h.Encoder().Reference().begin(), h.Encoder().Reference().begin() + image.Bytes().size(),
              image.Bytes().begin());
    ASSERT_TRUE(h.Region(image, {100, 100, 125, 125}));
    EXPECT_EQ(h.Produced(), 16);
    EXPECT_EQ(WordsOf(h.LastFrame()), (std::vector<uint16_t>{0xC000 | 625}));
    ASSERT_TRUE(h.Region(image, {0, 0, 200, 100}));
    EXPECT_EQ(WordsOf(h.LastFrame()), (std::vector<uint16_t>{0xFFFF, 0xC000 | (20000 - 16383)}));
}

TEST(AdaptiveProducersTest, Format18ChoosesBetweenDeltaAndJpeg)
{
    struct Case {
        const char* what;
        Rect region;
        int kind;  // 0 noise, 1 grainy photo, 2 a new window
        uint8_t produced;
        bool synchronousJpeg;
    };
    const Case cases[] = {
        // 2500 bytes of pixels: the delta is always small enough.
        {"small noisy region", {50, 50, 75, 75}, 0, 16, false},
        // 28800 bytes: JPEG made in turn.
        {"grainy photo under the task limit", {0, 0, 80, 90}, 1, 17, true},
        // 240000 bytes: JPEG made on a pool thread.
        {"grainy photo over the task limit", {0, 0, 300, 200}, 1, 17, false},
        // Mostly repeats: the delta is exact and small.
        {"large new window", {0, 0, 300, 200}, 2, 16, false},
        // Nothing codes noise well; its JPEG is still smaller than the delta.
        {"large noisy region", {0, 0, 300, 200}, 0, 17, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage image(400, 300);
        image.PaintDesktop();
        EncoderHarness h(18);
        ASSERT_TRUE(h.Whole(image));
        if (c.kind == 0) {
            image.PaintNoise(c.region, 5);
        } else if (c.kind == 1) {
            image.PaintGrain(c.region, 5, 6);
        } else {
            image.Fill(c.region, 0xE0E0E0);
            for (int32_t y = c.region.top + 30; y < c.region.bottom; y += 14)
                image.Fill({c.region.left + 10, y, c.region.right - 40, y + 2}, 0x000000);
        }
        LogCapture log;
        ASSERT_TRUE(h.Region(image, c.region));
        EXPECT_EQ(h.Produced(), c.produced);
        EXPECT_EQ(log.Contains("FMT_RGB24_LOSSY: Calculating JPEG synchronously"), c.synchronousJpeg);
        EXPECT_EQ(log.Contains("FMT_RGB24_LOSSY: Using FMT_JPEG_RGB24"), c.produced == 17);
        EXPECT_EQ(ReferenceMismatches(h, image, 18), 0u);
        if (c.produced == 16) {
            EXPECT_EQ(h.Mismatches(image, c.region), 0u);
        } else if (c.kind == 1) {
            EXPECT_GT(h.Psnr(image, c.region), 28.0);
        }
    }
}

// Threads of this process that make JPEGs beside the encoder.
size_t JpegThreads()
{
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "VLMa-Jpeg";
    }
    return n;
}

TEST(AdaptiveProducersTest, Format18KeepsOneJpegThreadForItsOneOutstandingTask)
{
    TestImage image(400, 300);
    image.PaintDesktop();
    EncoderHarness h(18);
    ASSERT_TRUE(h.Whole(image));
    for (int seed = 1; seed <= 3; ++seed) {
        image.PaintNoise({0, 0, 300, 200}, seed);
        LogCapture log;
        ASSERT_TRUE(h.Region(image, {0, 0, 300, 200}));
        ASSERT_FALSE(log.Contains("FMT_RGB24_LOSSY: Calculating JPEG synchronously")) << "made on the pool";
    }
    EXPECT_EQ(JpegThreads(), 1u);
}

TEST(AdaptiveProducersTest, Format14SmallDeltaGoesAsRunLengthWithoutTryingMore)
{
    TestImage image(400, 300);
    image.PaintDesktop();
    EncoderHarness h(14);
    ASSERT_TRUE(h.Whole(image));
    image.Fill({30, 30, 40, 40}, 0xFF0000);
    LogCapture log;
    ASSERT_TRUE(h.Region(image, {25, 25, 50, 50}));
    EXPECT_EQ(h.Produced(), 6);
    EXPECT_EQ(h.LastFrame()[45], 0);
    EXPECT_TRUE(log.Contains("using FMT_RGB332_RLE, it's is smaller"));
    EXPECT_FALSE(log.Contains("using FMT_RGB332_RLE because zlib compressed under limit"));
    EXPECT_EQ(ReferenceMismatches(h, image, 14), 0u);
    EXPECT_EQ(h.Mismatches(image, {25, 25, 50, 50}), 0u);
}

TEST(AdaptiveProducersTest, Format14JpegRegionPutsItsDecodedRowsIntoTheReferenceOnly)
{
    TestImage image(400, 300, 7);
    image.PaintDesktop();
    EncoderHarness h(14);
    ASSERT_TRUE(h.Whole(image));
    const std::vector<uint8_t> before(h.Encoder().Reference().begin(), h.Encoder().Reference().end());
    const Rect region{100, 50, 300, 250};
    image.PaintGrain(region, 2, 40);
    LogCapture log;
    ASSERT_TRUE(h.Region(image, region));
    ASSERT_EQ(h.Produced(), 14);
    EXPECT_TRUE(log.Contains("using FMT_JPEG_RGB332 because JPEG is smaller"));

    std::vector<uint8_t> decoded(200 * 200 * 4);
    tjhandle tj = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(tj, h.LastFrame().data() + 60, h.LastFrame().size() - 60, decoded.data(), 200, 800, 200,
                            TJPF_BGRX, TJFLAG_ACCURATEDCT),
              0);
    tjDestroy(tj);
    const auto ref = h.Encoder().Reference();
    size_t inside = 0, outside = 0;
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 0; x < 400; ++x) {
            const size_t at = static_cast<size_t>(y) * image.Stride() + x * 4;
            const bool in = x >= 100 && x < 300 && y >= 50 && y < 250;
            if (in) inside += std::memcmp(&ref[at], &decoded[((y - 50) * 200 + (x - 100)) * 4], 4) != 0;
            else outside += std::memcmp(&ref[at], &before[at], 4) != 0;
        }
    EXPECT_EQ(inside, 0u);
    EXPECT_EQ(outside, 0u);
}

TEST(AdaptiveProducersTest, Format13SendsGrayDeltaOrGrayJpegAndNamesWhichever)
{
    TestImage image(400, 300);
    image.PaintPhoto({0, 0, 400, 300}, 6);
    EncoderHarness h(13);
    ASSERT_TRUE(h.Whole(image));
    // A gray JPEG decodes to the source's luma.
    const auto luma = [](uint32_t rgb) {
        const double y = 0.299 * ((rgb >> 16) & 0xFF) + 0.587 * ((rgb >> 8) & 0xFF) + 0.114 * (rgb & 0xFF);
        const uint32_t v = static_cast<uint32_t>(std::lround(y));
        return v << 16 | v << 8 | v;
    };
    EXPECT_GT(h.Psnr(image, {0, 0, 400, 300}, luma), 30.0);
    image.Fill({30, 30, 34, 34}, 0xFFFFFF);
    ASSERT_TRUE(h.Region(image, {25, 25, 50, 50}));
    EXPECT_EQ(h.Produced(), 4);
    // The changed pixels arrive exactly as 5-bit gray.
    for (int y = 30; y < 34; ++y)
        for (int x = 30; x < 34; ++x) EXPECT_EQ(h.Viewer().At(x, y), 0xF8F8F8u);
    ASSERT_TRUE(h.Whole(image));
    EXPECT_EQ(h.Produced(), 13) << "a whole frame names 13 again";
    image.PaintPhoto({0, 0, 300, 200}, 4);
    ASSERT_TRUE(h.Region(image, {0, 0, 300, 200}));
    EXPECT_EQ(h.Produced(), 13);
}

class ReferenceInvariantTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ReferenceInvariantTest, ReferenceStaysTheViewersPictureOverASequence)
{
    const uint8_t format = GetParam();
    TestImage image(640, 480, 4);
    image.PaintDesktop(2);
    EncoderHarness h(format, 60);
    ASSERT_TRUE(h.Whole(image));
    ASSERT_EQ(ReferenceMismatches(h, image, format), 0u);

    struct Step {
        Rect region;
        int paint;  // 0 nothing, 1 photo, 2 grain, 3 noise, 4 text-like fill
    };
    const Step steps[] = {
        {{0, 0, 250, 200}, 2},   {{25, 25, 50, 50}, 4},    {{300, 200, 500, 400}, 1}, {{0, 0, 250, 200}, 0},
        {{100, 100, 400, 300}, 3}, {{100, 100, 400, 300}, 4}, {{600, 450, 640, 480}, 2}, {{0, 0, 640, 480}, 1},
        {{50, 50, 75, 75}, 0},   {{200, 150, 450, 350}, 2},
    };
    int seed = 10;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "region at " << s.region.left << "," << s.region.top << " paint " << s.paint);
        switch (s.paint) {
        case 1: image.PaintPhoto(s.region, ++seed); break;
        case 2: image.PaintGrain(s.region, ++seed, 12); break;
        case 3: image.PaintNoise(s.region, ++seed); break;
        case 4: image.Fill({s.region.left + 3, s.region.top + 3, s.region.left + 9, s.region.top + 12}, 0x202020); break;
        default: break;
        }
        h.Region(image, s.region);
        EXPECT_EQ(ReferenceMismatches(h, image, format), 0u) << "produced " << int{h.Produced()};
    }
}

INSTANTIATE_TEST_SUITE_P(KeepingFormats, ReferenceInvariantTest, ::testing::Values(14, 18));

}  // namespace
