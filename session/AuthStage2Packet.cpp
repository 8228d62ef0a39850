#include "session/AuthStage2Packet.h"

bool AuthStage2Packet::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("AUTH_STAGE2");
}
