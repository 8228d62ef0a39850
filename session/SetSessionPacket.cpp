#include "session/SetSessionPacket.h"

bool SetSessionPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SET_SESSION");
}
