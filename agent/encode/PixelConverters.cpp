#include "agent/encode/PixelConverters.h"

namespace Pixels {

namespace {

constexpr size_t kBytesPerPixel = 4;

bool Empty(uint32_t width, uint32_t height, uint32_t rowLength)
{
    return width == 0 || height == 0 || rowLength == 0 || rowLength < width;
}

const uint8_t* Row(const uint8_t* src, uint32_t rowLength, uint32_t y)
{
    return src + static_cast<size_t>(y) * rowLength * kBytesPerPixel;
}

}  // namespace

Result ToRgb15(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst)
{
    const uint64_t bytes = static_cast<uint64_t>(width) * height * 2;
    if (Empty(width, height, rowLength) || bytes > dst.size()) return {};
    uint8_t* out = dst.data();
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t* row = Row(src, rowLength, y);
        for (uint32_t x = 0; x < width; ++x) {
            const uint16_t v = Rgb15(Load(row + x * kBytesPerPixel));
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
            out += 2;
        }
    }
    return dst.first(bytes);
}

// One byte a pixel, rows bottom first.
template <uint8_t (*Reduce)(uint32_t)>
Result ToBytes(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst)
{
    const uint64_t bytes = static_cast<uint64_t>(width) * height;
    if (Empty(width, height, rowLength) || bytes > dst.size()) return {};
    uint8_t* out = dst.data();
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t* row = Row(src, rowLength, y);
        for (uint32_t x = 0; x < width; ++x) *out++ = Reduce(Load(row + x * kBytesPerPixel));
    }
    return dst.first(bytes);
}

Result ToRgb332(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst)
{
    return ToBytes<Rgb332>(src, width, height, rowLength, dst);
}

Result ToGray5(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst)
{
    return ToBytes<Gray5>(src, width, height, rowLength, dst);
}

Result ToRgb12Planar(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst)
{
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    const uint64_t bytes = pixels * 3 / 2;
    if (Empty(width, height, rowLength) || bytes > dst.size()) return {};
    // An odd width leaves gaps at the ends of the planes; they are sent as 0.
    std::memset(dst.data(), 0, bytes);
    uint8_t* blue = dst.data();
    uint8_t* green = dst.data() + pixels / 2;
    uint8_t* red = dst.data() + pixels;
    const uint32_t pairs = width / 2;
    for (uint32_t y = height; y-- > 0;) {
        const uint8_t* row = Row(src, rowLength, y);
        for (uint32_t k = 0; k < pairs; ++k) {
            const uint8_t* left = row + 2 * k * kBytesPerPixel;
            const uint8_t* right = left + kBytesPerPixel;
            *blue++ = static_cast<uint8_t>((left[0] >> 4) | (right[0] & 0xF0));
            *green++ = static_cast<uint8_t>((left[1] >> 4) | (right[1] & 0xF0));
            *red++ = static_cast<uint8_t>((left[2] >> 4) | (right[2] & 0xF0));
        }
    }
    return dst.first(bytes);
}

Result QuantizeTo332(const uint8_t* src, uint32_t width, uint32_t height, uint32_t rowLength, std::span<uint8_t> dst,
                     uint32_t dstRowLength)
{
    if (Empty(width, height, rowLength) || dstRowLength < width) return {};
    const uint64_t bytes = (static_cast<uint64_t>(height - 1) * dstRowLength + width) * kBytesPerPixel;
    if (bytes > dst.size()) return {};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = Row(src, rowLength, y);
        uint8_t* out = dst.data() + static_cast<size_t>(y) * dstRowLength * kBytesPerPixel;
        for (uint32_t x = 0; x < width; ++x)
            Store(out + x * kBytesPerPixel, Quantized332(Load(row + x * kBytesPerPixel)));
    }
    return dst.first(bytes);
}

}  // namespace Pixels
