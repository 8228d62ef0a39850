#pragma once
// The control-word streams of the viewer's image formats. Control words are
// u16 little-endian; pixels are visited from the bottom row up, each row left
// to right. Every stream checks its destination: a result that would not fit
// is empty.
//
// The caller guarantees that current and reference pixels hold
// (height - 1) * rowLength + width 32-bit pixels each.

#include "agent/encode/ImageTypes.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Run lengths of a region's delta, in pixels; the three counters sum to the
// region's pixel count and the fourth is never counted.
struct CompressionStats {
    uint32_t unchanged = 0;
    uint32_t literal = 0;
    uint32_t repeated = 0;
    uint32_t unused = 0;
};

namespace Streams {

using Result = std::span<const uint8_t>;

// Counts of the word-based streams.
inline constexpr uint32_t kMaxCount15 = 0x7FFF;
inline constexpr uint32_t kMaxCount14 = 0x3FFF;

// Whole-frame GRAY payload: 4-bit halves of each gray value in pairs, then
// the lowest bits eight to a byte. Empty below 8 values.
Result PackGray(std::span<const uint8_t> gray, std::span<uint8_t> dst);
// Region GRAY payload against the gray values the viewer has. Empty below 3.
Result GrayDelta(std::span<const uint8_t> current, std::span<const uint8_t> previous, std::span<uint8_t> dst);
// Region RGB12 payload: unchanged counts and literal runs of 12-bit pixels
// packed two in three bytes.
Result Rgb12Delta(const uint8_t* current, const uint8_t* previous, const ImageInfo& info, std::span<uint8_t> dst);
// The same scheme on 3-3-2 bytes, one a literal pixel.
Result Rgb332Delta(const uint8_t* current, const uint8_t* reference, const ImageInfo& info, std::span<uint8_t> dst);
// Whole-frame RGB24 payload: same-as-the-row-before, repeat and literal runs.
Result Rgb24Stream(const uint8_t* current, const ImageInfo& info, std::span<uint8_t> dst);
// Region RGB24 payload: unchanged, repeat and literal runs.
Result Rgb24Delta(const uint8_t* current, const uint8_t* previous, const ImageInfo& info, std::span<uint8_t> dst);
// Rgb24Delta that also counts its runs.
Result ZarnetCompressRGB32Ex(const uint8_t* current, const uint8_t* reference, const ImageInfo& info,
                             std::span<uint8_t> dst, CompressionStats& stats);

}  // namespace Streams
