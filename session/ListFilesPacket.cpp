#include "session/ListFilesPacket.h"

bool ListFilesPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("LIST_FILES");
}
