#include "session/ListFoldersPacket.h"

bool ListFoldersPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("LIST_FOLDERS");
}
