#pragma once
// The 60-byte little-endian header in front of every frame on the images
// channel. The frame counter (bytes 0 to 3) and the header checksum (bytes 56
// to 59) are written by the daemon; the agent leaves them 0.

#include <cstddef>
#include <cstdint>
#include <span>

struct FrameHeader {
    static constexpr size_t kSize = 60;
    static constexpr size_t kPayloadChecksumOffset = 40;
    static constexpr size_t kHeaderChecksumOffset = 56;

    uint32_t frameCounter = 0;
    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    uint32_t regionLeft = 0;
    // Rows between the region's bottom edge and the image's bottom edge.
    uint32_t regionBottom = 0;
    uint32_t regionWidth = 0;
    uint32_t regionHeight = 0;
    uint32_t payloadLength = 0;
    uint32_t payloadChecksum = 0;
    uint8_t producedFormat = 0;
    uint8_t frameFlag = 0;
    uint32_t wholeFrame = 0;
    uint32_t headerChecksum = 0;

    void WriteTo(std::span<uint8_t, kSize> out) const;
};
