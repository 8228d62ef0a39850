#pragma once
// The image format ids a viewer can ask for, and their names.

#include <cstdint>
#include <string_view>

namespace ImageFormat {

inline constexpr uint8_t Rgb15 = 1;
inline constexpr uint8_t Rgb12 = 2;
inline constexpr uint8_t Rgb332 = 3;
inline constexpr uint8_t Gray = 4;
inline constexpr uint8_t Rgb15Rle = 5;
inline constexpr uint8_t Rgb332Rle = 6;
inline constexpr uint8_t Jpeg80 = 7;
inline constexpr uint8_t Jpeg70 = 8;
inline constexpr uint8_t Jpeg60 = 9;
inline constexpr uint8_t Jpeg50 = 10;
inline constexpr uint8_t Jpeg40 = 11;
inline constexpr uint8_t Jpeg90 = 12;
inline constexpr uint8_t GrayJpeg = 13;
inline constexpr uint8_t Rgb332Jpeg = 14;
inline constexpr uint8_t Rgb12Jpeg = 15;
inline constexpr uint8_t Rgb24 = 16;
inline constexpr uint8_t Rgb24Jpeg = 17;
inline constexpr uint8_t Rgb24Lossy = 18;
inline constexpr uint8_t Rgb24Lossy444 = 19;

inline constexpr uint8_t kFirst = Rgb15;
inline constexpr uint8_t kLast = Rgb24Lossy444;

// The table's name of an id, or "?" for an id without an entry.
std::string_view Name(uint8_t id);

}  // namespace ImageFormat
