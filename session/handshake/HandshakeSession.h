#pragma once
// Small pieces the handshake packet handlers share with the Session.

#include <cstdint>
#include <string_view>
#include <vector>

#include "session/PacketType.h"

class Session;

// Appends a reply text to the reply bytes.
void AppendReply(std::vector<uint8_t>& reply, std::string_view text);

// Once the client is ready the handshake is over: a handshake packet then
// is logged and refused without touching the session's keys, and the
// connection keeps accepting any type. True when the packet was refused.
bool RefusedAfterClientReady(const Session& session, std::string_view packetName, PacketType& nextExpected);

// Replaces key material in place, wiping the old bytes first.
void ReplaceKeyMaterial(std::vector<uint8_t>& material, std::vector<uint8_t> newMaterial);
