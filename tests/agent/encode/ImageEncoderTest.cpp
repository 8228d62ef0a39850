// The encoder's table, frame header and refusals.

#include "agent/encode/ImageEncoder.h"

#include "common/Digests.h"
#include "common/PipeChannel.h"

#include "tests/agent/EncoderHarness.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace {

bool Logged(const LogCapture& log, const std::string& prefix)
{
    for (const std::string& m : log.Messages())
        if (m.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(ImageEncoderTest, NewEncoderIsFormatFiveAtQualityFortyNotAdaptive)
{
    ImageEncoder encoder;
    EXPECT_EQ(encoder.GetFormat(), 5);
    EXPECT_EQ(encoder.GetQuality(), 40u);
    EXPECT_FALSE(encoder.IsAdaptive());
    encoder.SetAdaptive(true);
    EXPECT_TRUE(encoder.IsAdaptive());
}

size_t CountLogged(const LogCapture& log, const std::string& text)
{
    size_t n = 0;
    for (const std::string& m : log.Messages()) n += m.find(text) != std::string::npos;
    return n;
}

// The first value of the first quantisation table: 16 scaled by the quality.
int FirstQuantiser(const std::vector<uint8_t>& jpeg)
{
    for (size_t i = 0; i + 5 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
    }
    return -1;
}

// Horizontal sampling factor of the first component (2 for 4:2:2, 1 for 4:4:4).
int LumaHorizontalSampling(const std::vector<uint8_t>& jpeg)
{
    for (size_t i = 0; i + 11 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) return jpeg[i + 11] >> 4;
    }
    return -1;
}

TEST(ImageEncoderTest, FormatsWithoutProducerLogOncePerFormatChangeAndMakeNoFrame)
{
    TestImage image(40, 30);
    image.PaintDesktop();
    struct Case {
        uint8_t id;
        const char* name;
    };
    for (const Case c : {Case{15, "RGB12-JPEG"}, Case{19, "RGB24-LOSSY444"}, Case{0, "?"}, Case{200, "?"}}) {
        LogCapture log;
        ImageEncoder encoder;
        encoder.SetEncodingMethod(c.id);
        EXPECT_TRUE(log.Contains(std::string("Changing image format: ") + c.name)) << int{c.id};
        EXPECT_EQ(encoder.GetFormat(), c.id);
        for (int frame = 0; frame < 5; ++frame) {
            std::vector<uint8_t> out{1, 2, 3};
            encoder.EncodeFullFrame(image.View(), out);
            EXPECT_TRUE(out.empty());
            encoder.EncodeChangedRegion(image.View(), {0, 0, 25, 25}, out);
            EXPECT_TRUE(out.empty());
        }
        EXPECT_EQ(CountLogged(log, "Not implemented encoding method"), 1u) << int{c.id};
        // The same format asked for again is a change of its own.
        encoder.SetEncodingMethod(c.id);
        std::vector<uint8_t> out;
        encoder.EncodeFullFrame(image.View(), out);
        encoder.EncodeFullFrame(image.View(), out);
        EXPECT_EQ(CountLogged(log, "Not implemented encoding method"), 2u) << int{c.id};
    }
}

TEST(ImageEncoderTest, Rgb24JpegAsARequestSendsAccurateJpegAtQualityEighty)
{
    TestImage image(200, 120);
    image.PaintPhoto({0, 0, 200, 120});
    // The encoder's own quality is not the one this format uses.
    EncoderHarness h(17, 30);
    ASSERT_TRUE(h.Whole(image));
    const std::vector<uint8_t> whole(h.LastFrame().begin() + 60, h.LastFrame().end());
    EXPECT_EQ(h.Produced(), 17);
    EXPECT_EQ(h.LastFrame()[45], 1);
    EXPECT_EQ(FirstQuantiser(whole), 6) << "quality 80 scales 16 to 6";
    EXPECT_EQ(LumaHorizontalSampling(whole), 2) << "4:2:2 below quality 81";
    EXPECT_GT(h.Psnr(image, {0, 0, 200, 120}), 28.0);
    JpegCodec codec;
    std::vector<uint8_t> expected(200 * 120 * 4 + 4096);
    const auto reference = codec.CompressByQuality(image.View().pixels.data(), 200, 120, 200 * 4, 80, expected);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), reference.begin(), reference.end()))
        << "the accurate DCT at quality 80";

    image.Fill({50, 25, 100, 75}, 0x2040C0);
    ASSERT_TRUE(h.Region(image, {50, 25, 100, 75}));
    EXPECT_EQ(h.Produced(), 17);
    EXPECT_EQ(h.LastFrame()[45], 0);
    EXPECT_GT(h.Psnr(image, {50, 25, 100, 75}), 28.0);
}

TEST(ImageEncoderTest, WholeFrameHeaderLayout)
{
    TestImage image(1280, 1024);
    image.PaintDesktop();
    ImageEncoder encoder;
    encoder.SetEncodingMethod(1);
    std::vector<uint8_t> f;
    encoder.EncodeFullFrame(image.View(), f);
    ASSERT_EQ(f.size(), 60u + 2621440);
    const uint32_t expected[] = {0, 1280, 1024, 1280, 1024, 0, 0, 1280, 1024, 2621440};
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(Le32At(f, 4 * i), expected[i]) << "offset " << 4 * i;
    EXPECT_EQ(Le32At(f, 40), Checksum(std::span(f).subspan(60)));
    EXPECT_EQ(f[44], 1);
    EXPECT_EQ(f[45], 1);
    EXPECT_EQ(f[46], 0);
    EXPECT_EQ(f[47], 0);
    EXPECT_EQ(Le32At(f, 48), 1u);
    EXPECT_EQ(Le32At(f, 52), 0u);
    EXPECT_EQ(Le32At(f, 56), 0u);
}

TEST(ImageEncoderTest, RegionHeaderCountsItsRowsFromTheBottom)
{
    TestImage image(1920, 1080);
    image.PaintDesktop();
    struct Case {
        uint8_t format;
        uint8_t frameFlag;
    };
    for (const Case c : {Case{1, 1}, Case{2, 0}, Case{3, 0}, Case{5, 1}, Case{6, 1}, Case{7, 0}, Case{16, 0}}) {
        ImageEncoder encoder;
        encoder.SetEncodingMethod(c.format);
        std::vector<uint8_t> f;
        encoder.EncodeFullFrame(image.View(), f);
        image.PaintNoise({100, 0, 125, 25}, c.format);
        encoder.EncodeChangedRegion(image.View(), {100, 0, 125, 25}, f);
        ASSERT_GE(f.size(), 60u) << int{c.format};
        EXPECT_EQ(Le32At(f, 20), 100u);
        EXPECT_EQ(Le32At(f, 24), 1055u);
        EXPECT_EQ(Le32At(f, 28), 25u);
        EXPECT_EQ(Le32At(f, 32), 25u);
        EXPECT_EQ(Le32At(f, 36), f.size() - 60);
        EXPECT_EQ(Le32At(f, 40), Checksum(std::span(f).subspan(60))) << "over the payload only";
        EXPECT_EQ(f[44], c.format);
        EXPECT_EQ(f[45], c.frameFlag) << int{c.format};
        EXPECT_EQ(Le32At(f, 48), 0u);
    }
}

TEST(ImageEncoderTest, RefusedImagesAndRegionsMakeNoFrame)
{
    struct Case {
        const char* what;
        uint32_t width, height, bits, bytesPerLine;
        size_t bufferBytes;
        Rect region;
        bool logsError;
        bool lowByteFirst = true;
    };
    const Case cases[] = {
        {"16 bits a pixel", 64, 32, 16, 128, 128 * 32, {0, 0, 25, 25}, true},
        {"24-bit packed pixels", 64, 32, 24, 192, 192 * 32, {0, 0, 25, 25}, true},
        {"high byte first", 64, 32, 32, 256, 256 * 32, {0, 0, 25, 25}, true, false},
        {"zero width", 0, 32, 32, 256, 256 * 32, {0, 0, 25, 25}, false},
        {"zero height", 64, 0, 32, 256, 0, {0, 0, 25, 25}, false},
        {"zero-width region", 64, 32, 32, 256, 256 * 32, {10, 0, 10, 25}, false},
        {"zero-height region", 64, 32, 32, 256, 256 * 32, {0, 5, 25, 5}, false},
        {"region past the right edge", 64, 32, 32, 256, 256 * 32, {50, 0, 75, 25}, true},
        {"region past the bottom", 64, 32, 32, 256, 256 * 32, {0, 25, 25, 50}, true},
        {"region left of the image", 64, 32, 32, 256, 256 * 32, {-1, 0, 24, 25}, true},
        {"inverted region", 64, 32, 32, 256, 256 * 32, {25, 0, 0, 25}, true},
        {"short pixel buffer", 64, 32, 32, 256, 256 * 32 - 1, {0, 0, 25, 25}, true},
        {"line shorter than the width", 64, 32, 32, 252, 256 * 32, {0, 0, 25, 25}, true},
        {"line not whole pixels", 64, 32, 32, 258, 258 * 32, {0, 0, 25, 25}, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels(c.bufferBytes, 0x40);
        const ImageView view{pixels, c.width, c.height, c.bits, c.bytesPerLine, c.lowByteFirst};
        for (const uint8_t format : {1, 4, 14, 16, 18}) {
            LogCapture log;
            ImageEncoder encoder;
            encoder.SetEncodingMethod(format);
            std::vector<uint8_t> out{9};
            encoder.EncodeChangedRegion(view, c.region, out);
            EXPECT_TRUE(out.empty()) << c.what;
            const bool regionOnly = std::string(c.what).find("region") != std::string::npos;
            if (!regionOnly) {
                out = {9};
                encoder.EncodeFullFrame(view, out);
                EXPECT_TRUE(out.empty()) << c.what;
            }
            bool error = false;
            for (const std::string& m : log.Messages())
                error |= m.find("not encoded") != std::string::npos;
            EXPECT_EQ(error, c.logsError) << c.what;
        }
    }
}

TEST(ImageEncoderTest, FrameOverThePipeLimitGoesAsJpeg)
{
    TestImage image(3840, 2160);
    image.PaintDesktop();
    for (const uint8_t format : {1, 2, 5, 16}) {
        LogCapture log;
        EncoderHarness h(format, 40);
        // Format 5 and 16 compress a desktop well; noise makes them big.
        if (format == 5 || format == 16) image.PaintNoise({0, 0, 3840, 2160}, format);
        ASSERT_TRUE(h.Whole(image)) << int{format};
        EXPECT_LE(h.LastFrame().size(), Ipc::kMaxPipeMessageSize);
        EXPECT_EQ(h.Produced(), 11) << "JPEG-40 for quality 40";
        EXPECT_EQ(h.LastFrame()[45], 1);
        EXPECT_TRUE(Logged(log, "Frame of ")) << int{format};
        // The viewer shows the JPEG, and the next delta is taken against it.
        image.Fill({0, 0, 100, 100}, 0x00AA00);
        ASSERT_TRUE(h.Region(image, {0, 0, 100, 100}));
        EXPECT_EQ(h.Produced(), format);
        EXPECT_EQ(h.Mismatches(image, {0, 0, 100, 100}), 0u);
    }
}

TEST(ImageEncoderTest, FrameOverThePipeLimitEvenAsJpegIsDropped)
{
    TestImage image(3840, 2160);
    image.PaintNoise({0, 0, 3840, 2160});
    LogCapture log;
    ImageEncoder encoder;
    encoder.SetEncodingMethod(1);
    encoder.SetQuality(100);
    std::vector<uint8_t> out;
    encoder.EncodeFullFrame(image.View(), out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(Logged(log, "Frame of 3840x2160 pixels not sent"));
}

TEST(ImageEncoderTest, QualityZeroLeavesTheQualityAsItIs)
{
    TestImage image(64, 64);
    image.PaintPhoto({0, 0, 64, 64});
    std::vector<uint8_t> atZero, atSeventy;
    ImageEncoder encoder;
    encoder.SetEncodingMethod(7);
    encoder.SetQuality(70);
    encoder.SetQuality(0);
    EXPECT_EQ(encoder.GetQuality(), 70u);
    encoder.EncodeFullFrame(image.View(), atZero);
    encoder.SetQuality(70);
    encoder.EncodeFullFrame(image.View(), atSeventy);
    ASSERT_FALSE(atZero.empty());
    EXPECT_EQ(atZero, atSeventy);
    // A new encoder keeps its default.
    ImageEncoder fresh;
    fresh.SetQuality(0);
    EXPECT_EQ(fresh.GetQuality(), ImageEncoder::kDefaultQuality);
    EXPECT_EQ(ImageEncoder::JpegFormatFor(0), 11);
    EXPECT_EQ(ImageEncoder::JpegFormatFor(90), 12);
    EXPECT_EQ(ImageEncoder::JpegFormatFor(72), 8);
}

// Guards whose weakening would let a bad image through.
TEST(ImageEncoderTest, ImageSizesAreCheckedInSixtyFourBits)
{
    // (height - 1) * line length + one line is 2^32 + 4: four bytes when
    // taken in 32 bits, which a small buffer would hold.
    std::vector<uint8_t> pixels(64, 0x40);
    const ImageView view{pixels, 1, 65537, 32, 65536, true};
    for (const uint8_t format : {1, 16, 18}) {
        LogCapture log;
        ImageEncoder encoder;
        encoder.SetEncodingMethod(format);
        std::vector<uint8_t> out{9};
        encoder.EncodeChangedRegion(view, {0, 0, 1, 1}, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(CountLogged(log, "bytes of pixels"), 1u) << int{format};
    }
}

TEST(ImageEncoderTest, LayoutTheEncodersDoNotTakeIsRefusedByTheLayoutCheck)
{
    // Lines long enough for 32-bit pixels, so only the layout check stops them.
    struct Case {
        uint32_t bits;
        bool lowByteFirst;
        const char* message;
    };
    for (const Case c : {Case{16, true, "16 bits per pixel, low byte first"},
                         Case{24, true, "24 bits per pixel, low byte first"},
                         Case{8, true, "8 bits per pixel, low byte first"},
                         Case{32, false, "32 bits per pixel, high byte first"}}) {
        std::vector<uint8_t> pixels(256 * 32, 0x40);
        const ImageView view{pixels, 64, 32, c.bits, 256, c.lowByteFirst};
        LogCapture log;
        ImageEncoder encoder;
        encoder.SetEncodingMethod(16);
        std::vector<uint8_t> out{9};
        encoder.EncodeFullFrame(view, out);
        EXPECT_TRUE(out.empty()) << c.message;
        EXPECT_EQ(CountLogged(log, c.message), 1u) << c.message;
    }
}

}  // namespace
