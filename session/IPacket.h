#pragma once
// A received viewer packet, made by CreatePacket and run once by the
// connection's reader.

#include <cstdint>
#include <vector>

#include "session/PacketType.h"

class IPacket {
public:
    virtual ~IPacket() = default;

    // Handles the packet. Appends the answer to `reply` (left empty when
    // there is none; the reader sends a non-empty one with GetType()) and
    // sets `nextExpected`, the type the following frame must carry.
    virtual bool Process(std::vector<uint8_t>& reply, PacketType& nextExpected) = 0;
    virtual PacketType GetType() const = 0;
};
