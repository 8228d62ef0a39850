#include "session/ChatHiddenSysInfoPacket.h"

// The viewer's copy of the privilege texts carries nothing the daemon acts
// on: it is taken without a reply and the session stays open to any type.
bool ChatHiddenSysInfoPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    nextExpected = PT_ANY;
    return true;
}
