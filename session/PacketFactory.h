#pragma once
// Turns one received frame into the packet object of its type.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "session/IPacket.h"
#include "session/PacketType.h"

class Session;

// Deciphers and decodes `frame` (the bytes after the length word) with the
// session's decoder, accepting only `expected` (PT_ANY: any type), and makes
// the packet object. None when the frame does not decode, carries another
// type or a type the daemon does not receive; the decoder's sequence then
// stays where it was.
std::unique_ptr<IPacket> CreatePacket(Session& session, std::span<const uint8_t> frame, PacketType expected);

// The packet object of a decoded type, or none when the daemon does not
// receive that type.
std::unique_ptr<IPacket> MakePacket(Session& session, PacketType type, std::vector<uint8_t> payload);
