#pragma once
// What the encoder is handed: a grabbed monitor image and, for a region
// frame, the changed rectangle of it.

#include <cstdint>
#include <span>

// A rectangle in pixels, left and top inclusive, right and bottom exclusive,
// counted from the top-left corner of the image.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int64_t Width() const { return static_cast<int64_t>(right) - left; }
    int64_t Height() const { return static_cast<int64_t>(bottom) - top; }
};

// A grabbed image as the X server laid it out: rows top first, bytesPerLine
// apart. Only 32 bits a pixel (blue, green, red, unused) can be encoded.
struct ImageView {
    std::span<const uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 32;
    uint32_t bytesPerLine = 0;
    // Pixel words stored low byte first (the X image's byte order LSBFirst).
    bool lowByteFirst = true;
    // False for a screen layout the encoders cannot take (DirectColor, BGR):
    // its words would look like pixels but give wrong colours.
    bool sendable = true;
};

// What a producer is told about its pixels: the area's size and the row
// length of the image they lie in (rows are rowLength * bytesPerPixel bytes
// apart).
struct ImageInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bytesPerPixel = 0;
    uint32_t rowLength = 0;

    bool Valid() const { return width != 0 && height != 0 && bytesPerPixel != 0 && rowLength != 0; }
    uint64_t Pixels() const { return static_cast<uint64_t>(width) * height; }
    uint64_t StrideBytes() const { return static_cast<uint64_t>(rowLength) * bytesPerPixel; }
};
