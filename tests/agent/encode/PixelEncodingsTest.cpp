// Golden vectors of the pixel reductions, run-length coding and delta streams.

#include "agent/encode/DeltaStreams.h"
#include "agent/encode/PixelConverters.h"
#include "agent/encode/RunLengthEncoding.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

uint32_t Px(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// Rows top first, packed.
std::vector<uint8_t> Image(const std::vector<uint32_t>& pixels)
{
    std::vector<uint8_t> bytes(pixels.size() * 4);
    for (size_t i = 0; i < pixels.size(); ++i) Pixels::Store(&bytes[4 * i], pixels[i]);
    return bytes;
}

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Words(std::initializer_list<uint16_t> words)
{
    std::vector<uint8_t> out;
    for (uint16_t w : words) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
    }
    return out;
}

void Append(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) { v.insert(v.end(), bytes); }

TEST(PixelReductionsTest, ChannelReductionsOfKnownPixels)
{
    EXPECT_EQ(Pixels::Rgb15(Px(0x11, 0x22, 0x33)), 0x0886);
    EXPECT_EQ(Pixels::Gray5(Px(0x11, 0x22, 0x33)), 3);
    EXPECT_EQ(Pixels::Rgb332(Px(0xAA, 0xBB, 0xCC)), 0xB7);
    EXPECT_EQ(Pixels::Rgb12(Px(0xAA, 0xBB, 0xCC)), 0xABC);
    // Bit 15 of RGB15 and the unused byte never show.
    EXPECT_EQ(Pixels::Rgb15(0xFFFFFFFF), 0x7FFF);
    EXPECT_EQ(Pixels::Gray5(0x00FFFFFF), 31);
}

TEST(PixelReductionsTest, Quantized332RepeatsTheKeptBits)
{
    // red 101xxxxx -> 101 10 000, green 011xxxxx -> 011 01 000, blue 10xxxxxx -> 10 10 1 000
    EXPECT_EQ(Pixels::Quantized332(0xFFB97FBF), Px(0xB0, 0x68, 0xA8));
    EXPECT_EQ(Pixels::Quantized332(0x00FFFFFF), Px(0xF8, 0xF8, 0xF8));
    EXPECT_EQ(Pixels::Quantized332(0x001F1F3F), 0u);
}

TEST(PixelReductionsTest, ConvertersEmitRowsBottomFirst)
{
    // Top row A B, bottom row C D.
    const auto img = Image({Px(0x11, 0x22, 0x33), Px(0x44, 0x55, 0x66), Px(0x77, 0x88, 0x99), Px(0xAA, 0xBB, 0xCC)});
    std::vector<uint8_t> dst(64);
    const auto planar = Pixels::ToRgb12Planar(img.data(), 2, 2, 2, dst);
    EXPECT_EQ(Bytes(planar), (std::vector<uint8_t>{0xC9, 0x63, 0xB8, 0x52, 0xA7, 0x41}));

    const auto rgb332 = Pixels::ToRgb332(img.data(), 2, 2, 2, dst);
    EXPECT_EQ(Bytes(rgb332), (std::vector<uint8_t>{Pixels::Rgb332(Px(0x77, 0x88, 0x99)), 0xB7,
                                                   Pixels::Rgb332(Px(0x11, 0x22, 0x33)),
                                                   Pixels::Rgb332(Px(0x44, 0x55, 0x66))}));
    const auto rgb15 = Pixels::ToRgb15(img.data(), 1, 2, 2, dst);
    EXPECT_EQ(Bytes(rgb15), Words({Pixels::Rgb15(Px(0x77, 0x88, 0x99)), 0x0886}));
}

TEST(PixelReductionsTest, OddWidthLeavesTheLastPixelOutOfTheRgb12Planes)
{
    const auto img = Image({Px(0x10, 0x20, 0x30), Px(0x40, 0x50, 0x60), Px(0xF0, 0xF0, 0xF0)});
    std::vector<uint8_t> dst(16, 0xEE);
    const auto planar = Pixels::ToRgb12Planar(img.data(), 3, 1, 3, dst);
    // floor(3 * 3 / 2) = 4 bytes: blue at 0, green at 1, red at 3; the gap is 0.
    EXPECT_EQ(Bytes(planar), (std::vector<uint8_t>{0x63, 0x52, 0x00, 0x41}));
}

TEST(PixelReductionsTest, ZeroSizesAndShortDestinationsGiveNothing)
{
    const auto img = Image({Px(1, 2, 3), Px(4, 5, 6)});
    std::vector<uint8_t> dst(64);
    EXPECT_TRUE(Pixels::ToRgb15(img.data(), 0, 1, 2, dst).empty());
    EXPECT_TRUE(Pixels::ToGray5(img.data(), 2, 0, 2, dst).empty());
    EXPECT_TRUE(Pixels::ToRgb332(img.data(), 2, 1, 0, dst).empty());
    EXPECT_TRUE(Pixels::ToRgb15(img.data(), 2, 1, 2, std::span(dst).first(3)).empty());
    EXPECT_TRUE(Pixels::QuantizeTo332(img.data(), 2, 1, 2, std::span(dst).first(7), 2).empty());
}

struct RleCase {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};

TEST(RunLengthEncodingTest, EightBitVectors)
{
    std::vector<uint8_t> run258(258, 9);
    std::vector<uint8_t> run257(257, 4);
    std::vector<uint8_t> run259(259, 4);
    const std::vector<RleCase> cases = {
        {{7}, {7}},
        {{1, 1}, {1, 1}},
        {{1, 2}, {1, 2}},
        {{1, 1, 2}, {1, 1, 0, 2}},
        {{5, 5, 5, 5, 5, 7, 7, 8}, {5, 5, 3, 7, 7, 0, 8}},
        {{1, 2, 2}, {1, 2, 2, 0}},
        {run258, {9, 9, 255, 9}},
        {run257, {4, 4, 255}},
        {run259, {4, 4, 255, 4, 4, 0}},
    };
    RunLengthEncoding rle;
    for (const RleCase& c : cases) {
        std::vector<uint8_t> dst(c.in.size() * 2 + 4);
        EXPECT_EQ(Bytes(rle.Compress(c.in, dst)), c.out) << "input of " << c.in.size();
    }
}

TEST(RunLengthEncodingTest, SixteenBitLongRunRestartsAfterTheLargestCount)
{
    std::vector<uint8_t> symbols;
    for (int i = 0; i < 70000; ++i) Append(symbols, {0x34, 0x12});
    std::vector<uint8_t> dst(64);
    RunLengthEncoding rle;
    EXPECT_EQ(Bytes(rle.Compress(symbols.data(), 70000, dst)),
              Words({0x1234, 0x1234, 65535, 0x1234, 0x1234, 4461}));
}

TEST(RunLengthEncodingTest, EmptyInputIsRefusedAndShortDestinationGivesNothing)
{
    LogCapture log;
    RunLengthEncoding rle;
    std::vector<uint8_t> dst(8);
    EXPECT_TRUE(rle.Compress(std::span<const uint8_t>{}, dst).empty());
    EXPECT_TRUE(log.Contains("Zero length is not compressed"));
    const std::vector<uint8_t> in = {1, 2, 3, 4, 5};
    EXPECT_TRUE(rle.Compress(in, std::span(dst).first(4)).empty());
}

TEST(DeltaStreamsTest, PackGrayHalvesAndLowBits)
{
    const std::vector<uint8_t> gray = {1, 2, 3, 4, 31, 30, 0, 17, 9};
    std::vector<uint8_t> dst(16);
    // Nibbles (value >> 1) in pairs, then bit i of the low-bit bytes = value i & 1.
    EXPECT_EQ(Bytes(Streams::PackGray(gray, dst)),
              (std::vector<uint8_t>{0x10, 0x21, 0xFF, 0x80, 0x04, 0b10010101, 0b00000001}));
    EXPECT_TRUE(Streams::PackGray(std::span(gray).first(7), dst).empty());
}

TEST(DeltaStreamsTest, GrayDeltaVectors)
{
    const std::vector<uint8_t> cur = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint8_t> dst(32);
    const std::vector<uint8_t> prev1 = {1, 2, 3, 9, 9, 9, 7, 8, 9};
    EXPECT_EQ(Bytes(Streams::GrayDelta(cur, prev1, dst)), Words({0x8003, 0x18A4}));
    const std::vector<uint8_t> prev2 = {1, 2, 3, 4, 5, 6, 7, 8, 1};
    EXPECT_EQ(Bytes(Streams::GrayDelta(cur, prev2, dst)), Words({0x8008, 9}));
    // Only the low 5 bits count.
    const std::vector<uint8_t> prev3 = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29};
    EXPECT_TRUE(Bytes(Streams::GrayDelta(cur, prev3, dst)).empty());
    EXPECT_TRUE(Streams::GrayDelta(std::span(cur).first(2), prev1, dst).empty());
}

TEST(DeltaStreamsTest, GrayDeltaSplitsLongUnchangedCounts)
{
    std::vector<uint8_t> cur(70000, 5);
    std::vector<uint8_t> prev(70000, 5);
    cur.back() = 6;
    std::vector<uint8_t> dst(64);
    // 69999 unchanged = 32767 + 32767 + 4465.
    EXPECT_EQ(Bytes(Streams::GrayDelta(cur, prev, dst)), Words({0xFFFF, 0xFFFF, 0x8000 | 4465, 6}));
}

TEST(DeltaStreamsTest, Rgb12DeltaPacksTwoPixelsInThreeBytes)
{
    const auto prev = Image({0, 0, 0});
    const auto cur = Image({Px(0x40, 0x50, 0x60), Px(0x70, 0x80, 0x90), Px(0xA0, 0xB0, 0xC0)});
    std::vector<uint8_t> dst(64);
    const ImageInfo info{3, 1, 4, 3};
    auto expected = Words({3});
    Append(expected, {0x56, 0x74, 0x89, 0xBC, 0x0A});
    EXPECT_EQ(Bytes(Streams::Rgb12Delta(cur.data(), prev.data(), info, dst)), expected);
}

TEST(DeltaStreamsTest, Rgb12DeltaEndsWithTheUnchangedCount)
{
    // Bottom row first: row 1 = X same same, row 0 = same same same.
    const uint32_t a = Px(0x10, 0x20, 0x30);
    const auto prev = Image({a, a, a, a, a, a});
    const auto cur = Image({a, a, a, Px(0xF0, 0x20, 0x30), a, Px(0x1F, 0x2F, 0x3F)});
    std::vector<uint8_t> dst(64);
    auto expected = Words({1});
    Append(expected, {0x23, 0x0F});
    const auto tail = Words({0x8005});
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(Streams::Rgb12Delta(cur.data(), prev.data(), ImageInfo{3, 2, 4, 3}, dst)), expected);
}

TEST(DeltaStreamsTest, Rgb332DeltaOneBytePerLiteral)
{
    const auto prev = Image({0, 0, 0, 0});
    const auto cur = Image({0, Px(0xAA, 0xBB, 0xCC), Px(0xFF, 0, 0), 0});
    std::vector<uint8_t> dst(64);
    auto expected = Words({0x8001, 2});
    Append(expected, {0xB7, 0xE0});
    const auto tail = Words({0x8001});
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(Streams::Rgb332Delta(cur.data(), prev.data(), ImageInfo{4, 1, 4, 4}, dst)), expected);
}

TEST(DeltaStreamsTest, Rgb24StreamExample)
{
    const uint32_t A = Px(1, 2, 3), B = Px(4, 5, 6), C = Px(7, 8, 9);
    const auto img = Image({A, B, C, A, A, A});
    std::vector<uint8_t> dst(64);
    auto expected = Words({0x0001});
    Append(expected, {3, 2, 1});
    const auto mid = Words({0x8002, 0x4001, 0x0002});
    expected.insert(expected.end(), mid.begin(), mid.end());
    Append(expected, {6, 5, 4, 9, 8, 7});
    EXPECT_EQ(Bytes(Streams::Rgb24Stream(img.data(), ImageInfo{3, 2, 4, 3}, dst)), expected);
}

TEST(DeltaStreamsTest, Rgb24DeltaExampleAndStatistics)
{
    const uint32_t A = Px(1, 2, 3), B = Px(4, 5, 6), C = Px(7, 8, 9), D = Px(10, 11, 12);
    const auto prev = Image({A, B, C, A, A, A});
    const auto cur = Image({D, D, D, A, A, A});
    std::vector<uint8_t> dst(64);
    auto expected = Words({0xC003, 0x0001});
    Append(expected, {12, 11, 10});
    const auto tail = Words({0x8002});
    expected.insert(expected.end(), tail.begin(), tail.end());
    const ImageInfo info{3, 2, 4, 3};
    EXPECT_EQ(Bytes(Streams::Rgb24Delta(cur.data(), prev.data(), info, dst)), expected);
    CompressionStats stats;
    EXPECT_EQ(Bytes(Streams::ZarnetCompressRGB32Ex(cur.data(), prev.data(), info, dst, stats)), expected);
    EXPECT_EQ(stats.unchanged, 3u);
    EXPECT_EQ(stats.literal, 1u);
    EXPECT_EQ(stats.repeated, 2u);
    EXPECT_EQ(stats.unused, 0u);
}

TEST(DeltaStreamsTest, Rgb24RunsCloseAtTheLargestCount)
{
    // 16384 unchanged pixels then 16385 repeats and 16384 literals.
    const size_t n = 16384 * 3 + 1;
    std::vector<uint32_t> prevPx(n, 0), curPx(n, 0);
    for (size_t i = 16384; i < n; ++i) prevPx[i] = 1;
    for (size_t i = 16384; i < 2 * 16384 + 1; ++i) curPx[i] = 0;  // repeats of the last unchanged 0
    for (size_t i = 2 * 16384 + 1; i < n; ++i) curPx[i] = static_cast<uint32_t>(i);  // literals
    for (size_t i = 16384; i < 2 * 16384 + 1; ++i) prevPx[i] = 5;
    const auto prev = Image(prevPx);
    const auto cur = Image(curPx);
    std::vector<uint8_t> dst(n * 4);
    CompressionStats stats;
    const auto out = Streams::ZarnetCompressRGB32Ex(cur.data(), prev.data(), ImageInfo{static_cast<uint32_t>(n), 1, 4,
                                                                                       static_cast<uint32_t>(n)},
                                                    dst, stats);
    ASSERT_GE(out.size(), 12u);
    auto word = [&](size_t at) { return static_cast<uint16_t>(out[at] | out[at + 1] << 8); };
    EXPECT_EQ(word(0), 0xFFFF);        // 16383 unchanged
    EXPECT_EQ(word(2), 0xC001);        // and one more
    EXPECT_EQ(word(4), 0xBFFF);        // 16383 repeats
    EXPECT_EQ(word(6), 0x8002);        // the other two
    EXPECT_EQ(word(8), 0x3FFF);        // a full literal run
    EXPECT_EQ(word(10 + 16383 * 3), 0x0001);
    EXPECT_EQ(out.size(), 12u + 16384 * 3);
    EXPECT_EQ(stats.unchanged + stats.literal + stats.repeated, n);
}

TEST(DeltaStreamsTest, LastLiteralRunHasItsCountBeforeItsPixels)
{
    const auto img = Image({Px(1, 1, 1), Px(2, 2, 2), Px(3, 3, 3)});
    std::vector<uint8_t> dst(64);
    auto expected = Words({3});
    Append(expected, {1, 1, 1, 2, 2, 2, 3, 3, 3});
    EXPECT_EQ(Bytes(Streams::Rgb24Stream(img.data(), ImageInfo{3, 1, 4, 3}, dst)), expected);
}

TEST(DeltaStreamsTest, StreamsThatDoNotFitGiveNothing)
{
    const auto img = Image({Px(1, 1, 1), Px(2, 2, 2), Px(3, 3, 3)});
    const auto prev = Image({0, 0, 0});
    std::vector<uint8_t> dst(10);
    const ImageInfo info{3, 1, 4, 3};
    EXPECT_TRUE(Streams::Rgb24Stream(img.data(), info, dst).empty());
    EXPECT_TRUE(Streams::Rgb24Delta(img.data(), prev.data(), info, dst).empty());
    const auto bright = Image({Px(0x10, 0x10, 0x10), Px(0xF0, 0xF0, 0xF0), Px(0x80, 0x80, 0x80)});
    EXPECT_EQ(Streams::Rgb12Delta(bright.data(), prev.data(), info, dst).size(), 7u);
    EXPECT_TRUE(Streams::Rgb12Delta(bright.data(), prev.data(), info, std::span(dst).first(6)).empty());
    EXPECT_EQ(Streams::Rgb332Delta(bright.data(), prev.data(), info, dst).size(), 6u);
    EXPECT_TRUE(Streams::Rgb332Delta(bright.data(), prev.data(), info, std::span(dst).first(5)).empty());
}

}  // namespace
