#include "session/ListDrivesPacket.h"

bool ListDrivesPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("LIST_DRIVES");
}
