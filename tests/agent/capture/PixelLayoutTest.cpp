// Which grabbed pixel layouts the agent sends, and their conversion to the
// encoders' 32-bit pixels.

#include "agent/capture/PixelLayout.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

PixelLayout Layout(uint32_t bits, uint32_t red, uint32_t green, uint32_t blue, bool lowByteFirst = true,
                   bool trueColor = true)
{
    PixelLayout l;
    l.bitsPerPixel = bits;
    l.redMask = red;
    l.greenMask = green;
    l.blueMask = blue;
    l.lowByteFirst = lowByteFirst;
    l.trueColor = trueColor;
    return l;
}

using Kind = PixelLayoutConverter::Kind;

TEST(PixelLayoutTest, KnownLayoutsAreTakenOrConvertedAndOthersRefused)
{
    struct Case {
        const char* what;
        PixelLayout layout;
        Kind kind;
    };
    const Case cases[] = {
        {"depth 24", Layout(32, 0xFF0000, 0xFF00, 0xFF), Kind::Direct},
        {"depth 16", Layout(16, 0xF800, 0x7E0, 0x1F), Kind::Convert},
        {"depth 15", Layout(16, 0x7C00, 0x3E0, 0x1F), Kind::Convert},
        {"depth 30", Layout(32, 0x3FF00000, 0xFFC00, 0x3FF), Kind::Convert},
        {"red and blue swapped", Layout(32, 0xFF, 0xFF00, 0xFF0000), Kind::Refused},
        {"16-bit with red and blue swapped", Layout(16, 0x1F, 0x7E0, 0xF800), Kind::Refused},
        {"24-bit packed", Layout(24, 0xFF0000, 0xFF00, 0xFF), Kind::Refused},
        {"colour map", Layout(8, 0, 0, 0, true, false), Kind::Refused},
        {"high byte first", Layout(32, 0xFF0000, 0xFF00, 0xFF, false), Kind::Refused},
        {"DirectColor", Layout(16, 0xF800, 0x7E0, 0x1F, true, false), Kind::Refused},
    };
    for (const Case& c : cases) EXPECT_EQ(PixelLayoutConverter(c.layout).GetKind(), c.kind) << c.what;
}

TEST(PixelLayoutTest, ChannelsAreWidenedSoThatFullIsFullAndZeroIsZero)
{
    EXPECT_EQ(PixelLayoutConverter::Widen(31, 5), 255u);
    EXPECT_EQ(PixelLayoutConverter::Widen(63, 6), 255u);
    EXPECT_EQ(PixelLayoutConverter::Widen(1023, 10), 255u);
    EXPECT_EQ(PixelLayoutConverter::Widen(0, 5), 0u);
    EXPECT_EQ(PixelLayoutConverter::Widen(16, 5), 0x84u);   // 10000 -> 10000100
    EXPECT_EQ(PixelLayoutConverter::Widen(32, 6), 0x82u);   // 100000 -> 10000010
    EXPECT_EQ(PixelLayoutConverter::Widen(0x2AA, 10), 0xAAu);
}

TEST(PixelLayoutTest, RowsAreConvertedIntoPackedPixelsFromTheirStride)
{
    // Two rows of two pixels, rows 8 bytes apart (4 bytes of padding).
    {
        const PixelLayoutConverter c(Layout(16, 0xF800, 0x7E0, 0x1F));
        const uint16_t src[] = {0xF800, 0x07E0, 0xAAAA, 0xAAAA, 0x001F, 0xFFFF, 0xAAAA, 0xAAAA};
        std::vector<uint8_t> dst(16, 0xEE);
        c.Convert(reinterpret_cast<const uint8_t*>(src), 2, 2, 8, dst.data());
        std::vector<uint32_t> pixels(4);
        std::memcpy(pixels.data(), dst.data(), dst.size());
        EXPECT_EQ(pixels, (std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}));
    }
    {
        const PixelLayoutConverter c(Layout(16, 0x7C00, 0x3E0, 0x1F));
        const uint16_t src[] = {0x7C00, 0x4210};  // red; each channel 10000
        std::vector<uint8_t> dst(8);
        c.Convert(reinterpret_cast<const uint8_t*>(src), 2, 1, 4, dst.data());
        std::vector<uint32_t> pixels(2);
        std::memcpy(pixels.data(), dst.data(), dst.size());
        EXPECT_EQ(pixels, (std::vector<uint32_t>{0xFF0000, 0x848484}));
    }
    {
        const PixelLayoutConverter c(Layout(32, 0x3FF00000, 0xFFC00, 0x3FF));
        // Red 0x3FF, green 0x200, blue 0x0FF; and white with the top bits set.
        const uint32_t src[] = {0x3FF00000u | (0x200u << 10) | 0x0FFu, 0xFFFFFFFFu};
        std::vector<uint8_t> dst(8);
        c.Convert(reinterpret_cast<const uint8_t*>(src), 2, 1, 8, dst.data());
        std::vector<uint32_t> pixels(2);
        std::memcpy(pixels.data(), dst.data(), dst.size());
        EXPECT_EQ(pixels, (std::vector<uint32_t>{0xFF803F, 0xFFFFFF}));
    }
}

}  // namespace
