#include "session/FileCommandPacket.h"

bool FileCommandPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_SYS_CMDS");
}
