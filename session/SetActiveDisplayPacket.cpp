#include "session/SetActiveDisplayPacket.h"

bool SetActiveDisplayPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SET_ACTIVE_DISPLAY");
}
