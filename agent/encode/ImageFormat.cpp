#include "agent/encode/ImageFormat.h"

#include <array>

namespace ImageFormat {

std::string_view Name(uint8_t id)
{
    static constexpr std::array<std::string_view, kLast + 1> kNames = {
        "?",          "RGB15",       "RGB12",       "RGB332",     "GRAY",
        "RGB15-RLE",  "RGB332-RLE",  "JPEG-80",     "JPEG-70",    "JPEG-60",
        "JPEG-50",    "JPEG-40",     "JPEG-90",     "GRAY-JPEG",  "RGB332-JPEG",
        "RGB12-JPEG", "RGB24",       "RGB24-JPEG",  "RGB24-LOSSY", "RGB24-LOSSY444"};
    return id < kNames.size() ? kNames[id] : kNames[0];
}

}  // namespace ImageFormat
