#pragma once
// How the X server lays out the pixels of a grabbed image, and the one pass
// per grab that turns the layouts the agent knows into the 32-bit pixels
// (blue, green, red, unused) every encoder takes.
//
// Known layouts: 32 bits a pixel with 8-bit channels (taken as they are),
// 16 bits a pixel as 5-6-5 or 5-5-5, and 32 bits a pixel with 10-bit
// channels (depth 30). Each needs a TrueColor visual and low-byte-first
// pixels; any other layout is refused.

#include <cstdint>
#include <string>
#include <vector>

struct PixelLayout {
    uint32_t bitsPerPixel = 32;
    bool lowByteFirst = true;
    bool trueColor = true;
    uint32_t redMask = 0xFF0000;
    uint32_t greenMask = 0x00FF00;
    uint32_t blueMask = 0x0000FF;

    std::string Describe() const;
};

class PixelLayoutConverter {
public:
    enum class Kind {
        Direct,   // already the encoders' layout
        Convert,  // converted once per grab
        Refused,  // not sent
    };
    static constexpr uint32_t kOutBytesPerPixel = 4;

    explicit PixelLayoutConverter(const PixelLayout& layout);

    Kind GetKind() const { return m_kind; }
    const PixelLayout& Layout() const { return m_layout; }

    // Converts width x height pixels whose rows lie srcBytesPerLine apart
    // into packed rows of width * 4 bytes. The caller guarantees both sizes;
    // only for Kind::Convert.
    void Convert(const uint8_t* src, uint32_t width, uint32_t height, uint32_t srcBytesPerLine, uint8_t* dst) const;

    // An n-bit channel value widened to 8 bits by repeating its bits, so that
    // the largest value becomes 255 and 0 stays 0.
    static uint32_t Widen(uint32_t value, uint32_t bits);

private:
    struct Channel {
        uint32_t shift = 0;
        uint32_t bits = 0;
    };
    static Channel ChannelOf(uint32_t mask);
    uint32_t ToBgrx(uint32_t pixel) const;

    PixelLayout m_layout;
    Kind m_kind = Kind::Refused;
    Channel m_red;
    Channel m_green;
    Channel m_blue;
    // 16-bit layouts: the converted pixel of every value.
    std::vector<uint32_t> m_table16;
};
