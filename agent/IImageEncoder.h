#pragma once
// Turns a grabbed monitor image, whole or one changed region of it, into a
// frame message for the images channel.

#include <cstdint>
#include <vector>

class ScreenImage;

class IImageEncoder {
public:
    virtual ~IImageEncoder() = default;
    virtual void Init(uint32_t width, uint32_t height, uint32_t bytesPerPixel) = 0;
    // Fill out with header and payload, or leave it empty when encoding failed.
    virtual void EncodeChangedRegion(ScreenImage& image, std::vector<uint8_t>& out) = 0;
    virtual void EncodeFullFrame(ScreenImage& image, std::vector<uint8_t>& out) = 0;
    virtual void SetAdaptive(bool adaptive) = 0;
    virtual bool IsAdaptive() const = 0;
    virtual uint8_t GetFormat() const = 0;
    virtual void SetEncodingMethod(uint8_t format) = 0;
    virtual void SetQuality(uint32_t quality) = 0;
};
