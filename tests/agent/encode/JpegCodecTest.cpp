#include "agent/encode/JpegCodec.h"

#include "tests/agent/TestImages.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

namespace {

int SubsamplingOf(std::span<const uint8_t> jpeg)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, samp = -1, cs = 0;
    tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &samp, &cs);
    tjDestroy(tj);
    return samp;
}

std::vector<uint8_t> Copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

class JpegCodecTest : public ::testing::Test {
protected:
    JpegCodecTest() : m_image(64, 48) { m_image.PaintPhoto({0, 0, 64, 48}); }

    std::span<const uint8_t> Compress444(uint32_t quality)
    {
        return m_codec.Compress444Fast(m_image.Bytes().data(), 64, 48, m_image.Stride(), quality, m_dst);
    }

    TestImage m_image;
    JpegCodec m_codec;
    std::vector<uint8_t> m_dst = std::vector<uint8_t>(64 * 48 * 4);
};

TEST_F(JpegCodecTest, JpegLargerThanTheDestinationGivesNothing)
{
    const size_t size = Compress444(90).size();
    ASSERT_GT(size, 100u);
    std::vector<uint8_t> small(size - 1, 0xAB);
    EXPECT_TRUE(m_codec.Compress444Fast(m_image.Bytes().data(), 64, 48, m_image.Stride(), 90, small).empty());
    EXPECT_EQ(small, std::vector<uint8_t>(size - 1, 0xAB));
}

TEST_F(JpegCodecTest, SubsamplingOfEachVariant)
{
    const uint8_t* src = m_image.Bytes().data();
    const uint32_t pitch = m_image.Stride();
    EXPECT_EQ(SubsamplingOf(m_codec.CompressByQuality(src, 64, 48, pitch, 80, m_dst)), TJSAMP_422);
    EXPECT_EQ(SubsamplingOf(m_codec.CompressByQuality(src, 64, 48, pitch, 81, m_dst)), TJSAMP_444);
    EXPECT_EQ(SubsamplingOf(m_codec.CompressGray(src, 64, 48, pitch, 50, m_dst)), TJSAMP_GRAY);
    EXPECT_EQ(SubsamplingOf(m_codec.Compress422Fast(src, 64, 48, pitch, 50, m_dst)), TJSAMP_422);
    EXPECT_EQ(SubsamplingOf(m_codec.Compress444Fast(src, 64, 48, pitch, 50, m_dst)), TJSAMP_444);
}

TEST_F(JpegCodecTest, QualityOutsideOneToHundredIsTakenAsTheNearestEnd)
{
    struct Case {
        uint32_t asked;
        uint32_t same;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{100, 100}, Case{101, 100}, Case{0xFFFFFFFF, 100}}) {
        const auto asked = Copy(Compress444(c.asked));
        ASSERT_FALSE(asked.empty()) << c.asked;
        EXPECT_EQ(asked, Copy(Compress444(c.same))) << c.asked;
    }
    EXPECT_NE(Copy(Compress444(1)), Copy(Compress444(100)));
}

TEST_F(JpegCodecTest, DecompressGivesPixelsCloseToTheSource)
{
    const auto jpeg = Copy(Compress444(90));
    std::vector<uint8_t> out(64 * 48 * 4);
    uint32_t w = 0, h = 0;
    const auto pixels = m_codec.Decompress32(jpeg, out, &w, &h);
    ASSERT_EQ(pixels.size(), 64u * 48 * 4);
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
    double squared = 0;
    size_t differing = 0;
    for (uint32_t y = 0; y < 48; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            for (int c = 0; c < 3; ++c) {
                const int d = pixels[(y * 64 + x) * 4 + c] - m_image.Bytes()[y * m_image.Stride() + x * 4 + c];
                squared += d * d;
                differing += d != 0;
            }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (64 * 48 * 3)));
    EXPECT_GT(psnr, 30.0);
    EXPECT_GT(differing, 0u);
}

TEST_F(JpegCodecTest, DecompressRefusesGarbageAndTooSmallDestinations)
{
    LogCapture log;
    std::vector<uint8_t> out(64 * 48 * 4);
    const std::vector<uint8_t> garbage(300, 0x5A);
    EXPECT_TRUE(m_codec.Decompress32(garbage, out).empty());
    const auto jpeg = Copy(Compress444(50));
    std::vector<uint8_t> small(64 * 48 * 4 - 1);
    EXPECT_TRUE(m_codec.Decompress32(jpeg, small).empty());
    EXPECT_FALSE(m_codec.Decompress32(jpeg, out).empty());
    bool logged = false;
    for (const std::string& m : log.Messages()) logged |= m.rfind("Unable to decompress JPEG data", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(JpegCodecTest, OneCodecServesDifferentSizesInTurn)
{
    TestImage big(300, 200);
    big.PaintPhoto({0, 0, 300, 200});
    std::vector<uint8_t> dst(300 * 200 * 4);
    const auto first = Copy(Compress444(60));
    EXPECT_FALSE(m_codec.Compress444Fast(big.Bytes().data(), 300, 200, big.Stride(), 60, dst).empty());
    EXPECT_EQ(Copy(Compress444(60)), first);
}

}  // namespace
