#include "session/codec/PacketHeader.h"

#include "common/Digests.h"
#include "common/LittleEndian.h"

#include <cstring>

std::optional<PacketHeader> PacketHeader::Parse(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < kSize) {
        return std::nullopt;
    }
    PacketHeader h;
    h.type = LoadLe32(bytes);
    h.payloadSize = LoadLe32(bytes + 4);
    h.originalSize = LoadLe32(bytes + 8);
    h.sequence = LoadLe32(bytes + 12);
    h.flags = LoadLe32(bytes + 16);
    std::memcpy(h.hash.data(), bytes + kHashOffset, kHashSize);
    h.checksum = LoadLe32(bytes + kChecksumOffset);
    return h;
}

void PacketHeader::Serialize(uint8_t* out) const
{
    StoreLe32(out, type);
    StoreLe32(out + 4, payloadSize);
    StoreLe32(out + 8, originalSize);
    StoreLe32(out + 12, sequence);
    StoreLe32(out + 16, flags);
    std::memcpy(out + kHashOffset, hash.data(), kHashSize);
    StoreLe32(out + kChecksumOffset, checksum);
}

uint32_t PacketHeader::ComputeChecksum(const uint8_t* header)
{
    const ExcludedRange own[] = {{kChecksumOffset, kSize}};
    return RangeChecksum(std::span<const uint8_t>(header, kSize), own);
}
