#include "session/ListFilesAndFoldersPacket.h"

bool ListFilesAndFoldersPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("LIST_FILES_AND_FOLDERS");
}
