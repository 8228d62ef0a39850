#include "session/KeepAlivePacket.h"

#include "common/Log.h"
#include "session/handshake/Handshake.h"
#include "session/handshake/HandshakeSession.h"

bool KeepAlivePacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received KEEPALIVE.");
    AppendReply(reply, KeepAliveReply(PayloadText()));
    nextExpected = PT_ANY;
    return true;
}
