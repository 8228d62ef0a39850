#include "session/SetClipboardPacket.h"

bool SetClipboardPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SET_CLIPBOARD");
}
