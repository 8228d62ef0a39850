#include "session/GetClipboardPacket.h"

bool GetClipboardPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("GET_CLIPBOARD");
}
