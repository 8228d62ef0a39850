#include "session/SysShellOpenPacket.h"

bool SysShellOpenPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("RMT_SYS_SHELL_OPEN");
}
