#include "session/KeepAlivePacket.h"

bool KeepAlivePacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("KEEPALIVE");
}
