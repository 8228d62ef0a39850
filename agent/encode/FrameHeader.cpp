#include "agent/encode/FrameHeader.h"

#include "common/LittleEndian.h"

#include <algorithm>

void FrameHeader::WriteTo(std::span<uint8_t, kSize> out) const
{
    uint8_t* p = out.data();
    std::fill(p, p + kSize, uint8_t{0});
    StoreLe32(p + 0, frameCounter);
    StoreLe32(p + 4, imageWidth);
    StoreLe32(p + 8, imageHeight);
    StoreLe32(p + 12, imageWidth);
    StoreLe32(p + 16, imageHeight);
    StoreLe32(p + 20, regionLeft);
    StoreLe32(p + 24, regionBottom);
    StoreLe32(p + 28, regionWidth);
    StoreLe32(p + 32, regionHeight);
    StoreLe32(p + 36, payloadLength);
    StoreLe32(p + kPayloadChecksumOffset, payloadChecksum);
    p[44] = producedFormat;
    p[45] = frameFlag;
    StoreLe32(p + 48, wholeFrame);
    StoreLe32(p + kHeaderChecksumOffset, headerChecksum);
}
