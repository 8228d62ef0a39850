#include "session/ImagePacket.h"

bool ImagePacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("IMAGE");
}
