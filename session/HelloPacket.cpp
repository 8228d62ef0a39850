#include "session/HelloPacket.h"

bool HelloPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("HELLO");
}
