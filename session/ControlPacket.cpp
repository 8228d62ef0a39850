#include "session/ControlPacket.h"

bool ControlPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("CONTROL");
}
