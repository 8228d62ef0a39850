#pragma once
// The 40-byte little-endian header in front of every viewer-protocol packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

struct PacketHeader {
    static constexpr size_t kSize = 40;
    static constexpr size_t kHashOffset = 20;
    static constexpr size_t kHashSize = 16;
    static constexpr size_t kChecksumOffset = 36;
    static constexpr size_t kTagSize = 32;  // follows the header when kFlagTagged is set
    static constexpr uint32_t kFlagCompressed = 0x00000001;
    static constexpr uint32_t kFlagTagged = 0x80000000;

    uint32_t type = 0;
    uint32_t payloadSize = 0;   // as sent, after compression
    uint32_t originalSize = 0;  // before compression
    uint32_t sequence = 0;
    uint32_t flags = 0;
    std::array<uint8_t, kHashSize> hash{};  // MD5 of the payload, or random bytes in the tagged form
    uint32_t checksum = 0;

    bool IsCompressed() const { return (flags & kFlagCompressed) != 0; }
    bool IsTagged() const { return (flags & kFlagTagged) != 0; }

    // Empty when fewer than kSize bytes are given.
    static std::optional<PacketHeader> Parse(const uint8_t* bytes, size_t size);
    // Writes kSize bytes, the checksum field as it is.
    void Serialize(uint8_t* out) const;
    // RangeChecksum of the kSize bytes at header with its own field counted as zero.
    static uint32_t ComputeChecksum(const uint8_t* header);
};
