#pragma once
// A viewer's side of the images channel, written from the frame and payload
// layouts alone (it shares no code with the agent's encoders): it checks a
// frame's header and applies its payload to the picture the viewer shows.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ParsedFrameHeader {
    uint32_t counter = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t left = 0;
    uint32_t bottom = 0;
    uint32_t regionWidth = 0;
    uint32_t regionHeight = 0;
    uint32_t payloadLength = 0;
    uint32_t payloadChecksum = 0;
    uint8_t format = 0;
    uint8_t frameFlag = 0;
    uint32_t whole = 0;
};

class ViewerPicture {
public:
    // Applies one frame. requestedFormat is the format the viewer asked for,
    // which tells a format 14 region's run-length delta from a plain 3-3-2
    // picture. Returns false and sets Error() when the frame is malformed.
    bool Apply(std::span<const uint8_t> frame, uint8_t requestedFormat);

    const std::string& Error() const { return m_error; }
    const ParsedFrameHeader& Last() const { return m_last; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    // 0x00RRGGBB, row-major from the top.
    uint32_t At(uint32_t x, uint32_t y) const { return m_pixels[static_cast<size_t>(y) * m_width + x]; }

    // How many pixels differ from the screen's (0x00RRGGBB, rows from the
    // top, the picture's size).
    size_t Differences(const std::vector<uint32_t>& screen) const
    {
        if (screen.size() != m_pixels.size()) return std::max(screen.size(), m_pixels.size());
        size_t n = 0;
        for (size_t i = 0; i < m_pixels.size(); ++i) {
            if (m_pixels[i] != screen[i]) ++n;
        }
        return n;
    }

    static bool ParseHeader(std::span<const uint8_t> frame, ParsedFrameHeader& header, std::string& error);

private:
    // The region's pixels in payload order: bottom row first.
    uint32_t& RegionPixel(size_t index);
    bool Fail(std::string what);

    bool DecodeRgb15(std::span<const uint8_t> payload);
    bool DecodeRgb12Planar(std::span<const uint8_t> payload);
    bool DecodeRgb12Delta(std::span<const uint8_t> payload);
    bool DecodeRgb332(std::span<const uint8_t> payload);
    bool DecodeGray(std::span<const uint8_t> payload);
    bool DecodeGrayDelta(std::span<const uint8_t> payload);
    bool DecodeRle16(std::span<const uint8_t> payload, std::vector<uint16_t>& out);
    bool DecodeRle8(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
    bool DecodeRgb332Delta(std::span<const uint8_t> bytes);
    bool DecodeRgb24Stream(std::span<const uint8_t> payload);
    bool DecodeRgb24Delta(std::span<const uint8_t> payload);
    bool DecodeJpeg(std::span<const uint8_t> payload);

    ParsedFrameHeader m_last;
    std::string m_error;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_top = 0;
    std::vector<uint32_t> m_pixels;
};
