#include "session/SysShellClosePacket.h"

bool SysShellClosePacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("RMT_SYS_SHELL_CLOSE");
}
