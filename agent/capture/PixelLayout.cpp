#include "agent/capture/PixelLayout.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace {

struct KnownLayout {
    uint32_t bitsPerPixel;
    uint32_t red;
    uint32_t green;
    uint32_t blue;
};

constexpr KnownLayout kDirect{32, 0xFF0000, 0x00FF00, 0x0000FF};
constexpr std::array<KnownLayout, 3> kConverted = {{
    {16, 0xF800, 0x07E0, 0x001F},              // depth 16, 5-6-5
    {16, 0x7C00, 0x03E0, 0x001F},              // depth 15, 5-5-5
    {32, 0x3FF00000, 0x000FFC00, 0x000003FF},  // depth 30, 10-10-10
}};
constexpr uint32_t kTable16Size = 1u << 16;

bool Matches(const PixelLayout& l, const KnownLayout& k)
{
    return l.bitsPerPixel == k.bitsPerPixel && l.redMask == k.red && l.greenMask == k.green && l.blueMask == k.blue;
}

}  // namespace

std::string PixelLayout::Describe() const
{
    return fmt::format("{} bits a pixel, masks {:#x}/{:#x}/{:#x}, {} byte first{}", bitsPerPixel, redMask, greenMask,
                       blueMask, lowByteFirst ? "low" : "high", trueColor ? "" : ", not TrueColor");
}

PixelLayoutConverter::PixelLayoutConverter(const PixelLayout& layout) : m_layout(layout)
{
    m_red = ChannelOf(layout.redMask);
    m_green = ChannelOf(layout.greenMask);
    m_blue = ChannelOf(layout.blueMask);
    if (!layout.lowByteFirst || !layout.trueColor) return;
    if (Matches(layout, kDirect)) {
        m_kind = Kind::Direct;
        return;
    }
    for (const KnownLayout& known : kConverted) {
        if (!Matches(layout, known)) continue;
        m_kind = Kind::Convert;
        if (layout.bitsPerPixel == 16) {
            m_table16.resize(kTable16Size);
            for (uint32_t v = 0; v < kTable16Size; ++v) m_table16[v] = ToBgrx(v);
        }
        return;
    }
}

PixelLayoutConverter::Channel PixelLayoutConverter::ChannelOf(uint32_t mask)
{
    if (mask == 0) return {};
    const uint32_t shift = static_cast<uint32_t>(std::countr_zero(mask));
    return {shift, static_cast<uint32_t>(std::countr_one(mask >> shift))};
}

uint32_t PixelLayoutConverter::Widen(uint32_t value, uint32_t bits)
{
    if (bits == 0) return 0;
    uint32_t out = 0;
    uint32_t filled = 0;
    while (filled < 8) {
        out = (out << bits) | value;
        filled += bits;
    }
    return (out >> (filled - 8)) & 0xFFu;
}

uint32_t PixelLayoutConverter::ToBgrx(uint32_t pixel) const
{
    auto channel = [pixel](const Channel& c) { return Widen((pixel >> c.shift) & ((1u << c.bits) - 1), c.bits); };
    return channel(m_red) << 16 | channel(m_green) << 8 | channel(m_blue);
}

void PixelLayoutConverter::Convert(const uint8_t* src, uint32_t width, uint32_t height, uint32_t srcBytesPerLine,
                                   uint8_t* dst) const
{
    if (m_kind != Kind::Convert) return;
    const size_t outLine = static_cast<size_t>(width) * kOutBytesPerPixel;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = src + static_cast<size_t>(y) * srcBytesPerLine;
        uint8_t* out = dst + y * outLine;
        if (m_layout.bitsPerPixel == 16) {
            for (uint32_t x = 0; x < width; ++x) {
                uint16_t v;
                std::memcpy(&v, in + 2 * x, sizeof v);
                const uint32_t p = m_table16[v];
                std::memcpy(out + 4 * x, &p, sizeof p);
            }
        } else {
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t v;
                std::memcpy(&v, in + 4 * x, sizeof v);
                // A 10-bit channel keeps its top 8 bits.
                const uint32_t p = ((v >> 6) & 0xFF0000u) | ((v >> 4) & 0x00FF00u) | ((v >> 2) & 0x0000FFu);
                std::memcpy(out + 4 * x, &p, sizeof p);
            }
        }
    }
}
