#include "session/AuthStage1Packet.h"

bool AuthStage1Packet::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("AUTH_STAGE1");
}
