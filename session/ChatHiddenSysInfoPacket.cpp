#include "session/ChatHiddenSysInfoPacket.h"

bool ChatHiddenSysInfoPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("CHAT_HIDDEN_SYS_INFO");
}
