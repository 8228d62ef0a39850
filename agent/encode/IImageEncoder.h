#pragma once
// Turns a grabbed monitor image, whole or one changed rectangle of it, into
// one message for the images channel: a FrameHeader and the payload.

#include "agent/encode/ImageTypes.h"

#include <cstdint>
#include <vector>

class IImageEncoder {
public:
    virtual ~IImageEncoder() = default;

    virtual void Init(uint32_t width, uint32_t height, uint32_t bytesPerPixel) = 0;
    // out receives the message, or is left empty when nothing is to be sent.
    virtual void EncodeChangedRegion(const ImageView& image, const Rect& region, std::vector<uint8_t>& out) = 0;
    virtual void EncodeFullFrame(const ImageView& image, std::vector<uint8_t>& out) = 0;
    virtual void SetAdaptive(bool adaptive) = 0;
    virtual bool IsAdaptive() const = 0;
    virtual uint8_t GetFormat() const = 0;
    virtual void SetEncodingMethod(uint8_t id) = 0;
    virtual void SetQuality(uint32_t quality) = 0;
};
