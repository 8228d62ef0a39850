#include "session/ListFilesRecursivePacket.h"

bool ListFilesRecursivePacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("LIST_FILES_RECURSIVE");
}
