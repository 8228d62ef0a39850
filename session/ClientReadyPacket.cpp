#include "session/ClientReadyPacket.h"

bool ClientReadyPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("CLIENT_READY");
}
