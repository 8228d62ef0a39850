#include "session/SysShellDataPacket.h"

bool SysShellDataPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("RMT_SYS_SHELL_DATA");
}
