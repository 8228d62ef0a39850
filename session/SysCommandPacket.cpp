#include "session/SysCommandPacket.h"

bool SysCommandPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SYS_CMD");
}
