#pragma once
// Reductions of 32-bit pixels (blue, green, red, unused) to the viewer's
// smaller pixel layouts. Every converter visits rows from the bottom up, each
// left to right, and packs them without padding; QuantizeTo332 alone keeps
// the source order.
//
// The caller guarantees that the source holds (height - 1) * rowLength + width
// pixels. The destination is checked: a result that would not fit is empty.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace Pixels {

inline uint32_t Load(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// A pixel word is 0x??RRGGBB on this little-endian machine.
inline uint16_t Rgb15(uint32_t p)
{
    return static_cast<uint16_t>(((p >> 9) & 0x7C00u) | ((p >> 6) & 0x03E0u) | ((p >> 3) & 0x001Fu));
}

inline uint8_t Rgb332(uint32_t p)
{
    return static_cast<uint8_t>(((p >> 16) & 0xE0u) | ((p >> 11) & 0x1Cu) | ((p >> 6) & 0x03u));
}

inline uint16_t Rgb12(uint32_t p)
{
    return static_cast<uint16_t>(((p >> 12) & 0xF00u) | ((p >> 8) & 0x0F0u) | ((p >> 4) & 0x00Fu));
}

inline uint8_t Gray5(uint32_t p)
{
    const uint32_t b5 = (p >> 3) & 0x1Fu;
    const uint32_t g5 = (p >> 11) & 0x1Fu;
    const uint32_t r5 = (p >> 19) & 0x1Fu;
    return static_cast<uint8_t>((b5 + g5 + 2 * r5) >> 2);
}

// The pixel the 3-3-2 bits stand for, each channel widened by repeating its
// top bits; the low 3 bits of every channel and the unused byte are 0.
inline uint32_t Quantized332(uint32_t p)
{
    const uint32_t r = (p >> 16) & 0xFFu;
    const uint32_t g = (p >> 8) & 0xFFu;
    const uint32_t b = p & 0xFFu;
    const uint32_t r8 = (r & 0xE0u) | ((r & 0xC0u) >> 3);
    const uint32_t g8 = (g & 0xE0u) | ((g & 0xC0u) >> 3);
    const uint32_t b8 = (b & 0xC0u) | ((b & 0xC0u) >> 2) | ((b & 0x80u) >> 4);
    return r8 << 16 | g8 << 8 | b8;
}

using Result = std::span<const uint8_t>;

// 2 bytes a pixel, little-endian.
Result ToRgb15(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst);
// 1 byte a pixel.
Result ToRgb332(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst);
// 1 byte (0 to 31) a pixel.
Result ToGray5(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst);
// Blue, green and red planes of 4-bit pairs (left pixel in the low nibble);
// the last pixel of an odd-width row is left out. floor(3 * w * h / 2) bytes.
Result ToRgb12Planar(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength,
                     std::span<uint8_t> dst);
// Quantized332 pixels in source order, rows dstRowLength pixels apart.
Result QuantizeTo332(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst,
                     uint32_t dstRowLength);

}  // namespace Pixels
