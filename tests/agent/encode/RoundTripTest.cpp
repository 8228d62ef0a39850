// Every implemented format, whole frame and regions, through the viewer's
// decoder: exact after the format's reduction, or close for the JPEG forms.

#include "tests/agent/EncoderHarness.h"

#include <gtest/gtest.h>

namespace {

constexpr Rect kChangeA{25, 25, 75, 75};
constexpr Rect kChangeB{150, 100, 225, 150};

struct SizeCase {
    uint32_t width;
    uint32_t height;
    uint32_t pad;
};

class RoundTripTest : public ::testing::TestWithParam<uint8_t> {};

// Formats 13 and 14 reduce what they send in ways of their own; their round
// trips are in AdaptiveProducersTest.
const uint8_t kExactFormats[] = {1, 2, 3, 4, 5, 6, 16};
const uint8_t kJpegFormats[] = {7, 8, 9, 10, 11, 12};

TEST_P(RoundTripTest, WholeFrameThenTwoChangesDrainedInTwoFramesReachTheViewer)
{
    const uint8_t format = GetParam();
    for (const SizeCase size : {SizeCase{320, 240, 0}, SizeCase{251, 163, 3}}) {
        SCOPED_TRACE(::testing::Message() << "format " << int{format} << " " << size.width << "x" << size.height);
        TestImage image(size.width, size.height, size.pad);
        image.PaintDesktop();
        EncoderHarness h(format);
        ASSERT_TRUE(h.Whole(image));
        const Rect all{0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
        // RGB12 planes leave out the last pixel of an odd-width row.
        const uint32_t skip = format == 2 ? size.width % 2 : 0;
        EXPECT_EQ(h.Mismatches(image, all, skip), 0u);

        // Both rectangles change in one grab; the loop drains them one a frame.
        image.PaintPhoto(kChangeA, 3);
        image.Fill(kChangeB, 0x00FF00);
        image.Fill({160, 110, 170, 120}, 0x102030);
        ASSERT_TRUE(h.Region(image, kChangeA));
        EXPECT_EQ(Le32At(h.LastFrame(), 48), 0u);
        ASSERT_TRUE(h.Region(image, kChangeB));
        EXPECT_EQ(h.Mismatches(image, all, skip), 0u);

        // A region whose pixels the viewer has already: GRAY sends nothing
        // (its delta leaves trailing unchanged pixels out), the others a
        // frame that changes nothing.
        EXPECT_EQ(h.Region(image, kChangeB), format != 4);
        EXPECT_EQ(h.Mismatches(image, all, skip), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(ExactForms, RoundTripTest, ::testing::ValuesIn(kExactFormats));

class JpegRoundTripTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(JpegRoundTripTest, WholeFrameAndRegionsAreCloseToTheSource)
{
    const uint8_t format = GetParam();
    TestImage image(320, 240, 5);
    image.PaintPhoto({0, 0, 320, 240});
    EncoderHarness h(format, 80);
    ASSERT_TRUE(h.Whole(image));
    EXPECT_EQ(h.Produced(), format);
    EXPECT_GT(h.Psnr(image, {0, 0, 320, 240}), 30.0);
    image.PaintPhoto(kChangeA, 7);
    image.PaintPhoto(kChangeB, 9);
    ASSERT_TRUE(h.Region(image, kChangeA));
    ASSERT_TRUE(h.Region(image, kChangeB));
    EXPECT_EQ(h.LastFrame()[45], 0);
    EXPECT_GT(h.Psnr(image, {0, 0, 320, 240}), 30.0);
}

INSTANTIATE_TEST_SUITE_P(JpegForms, JpegRoundTripTest, ::testing::ValuesIn(kJpegFormats));

TEST(RoundTripOddSizesTest, EveryFormatCopesWithTinyAndUnevenImages)
{
    const uint8_t formats[] = {1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 16, 18};
    for (const SizeCase size : {SizeCase{1, 1, 0}, SizeCase{2, 3, 1}, SizeCase{1601, 1201, 0}, SizeCase{203, 57, 2}}) {
        TestImage image(size.width, size.height, size.pad);
        image.PaintDesktop(size.width);
        const int32_t w = static_cast<int32_t>(size.width), ht = static_cast<int32_t>(size.height);
        // The last tile column and row, as narrow as the remainder leaves them.
        const Rect corner{w - std::max(1, w % 25), ht - std::max(1, ht % 25), w, ht};
        for (const uint8_t format : formats) {
            SCOPED_TRACE(::testing::Message() << "format " << int{format} << " " << size.width << "x" << size.height);
            EncoderHarness h(format);
            const bool tinyGray = format == 4 && uint64_t{size.width} * size.height < 8;
            EXPECT_EQ(h.Whole(image), !tinyGray);
            if (tinyGray) continue;
            image.PaintNoise(corner, format);
            const bool tinyRegion = format == 4 && corner.Width() * corner.Height() < 3;
            EXPECT_EQ(h.Region(image, corner), !tinyRegion);
            if (format != 4 && format != 13 && !IsJpegFormat(format) && format != 14 && format != 18) {
                EXPECT_EQ(h.Mismatches(image, corner, format == 2 ? corner.Width() % 2 : 0), 0u);
            }
        }
    }
}

}  // namespace
