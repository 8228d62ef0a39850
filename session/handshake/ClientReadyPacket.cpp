#include "session/handshake/ClientReadyPacket.h"

#include "common/Log.h"
#include "session/handshake/HandshakeSession.h"
#include "session/Session.h"

bool ClientReadyPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received Client ready...");
    GetSession().SetHandshakeDone();
    AppendReply(reply, "<OK/>");
    nextExpected = PT_ANY;
    return true;
}
