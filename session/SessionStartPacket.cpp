#include "session/SessionStartPacket.h"

bool SessionStartPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SESSION_START");
}
