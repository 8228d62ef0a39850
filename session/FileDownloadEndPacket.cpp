#include "session/FileDownloadEndPacket.h"

bool FileDownloadEndPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_DOWNLOAD_END");
}
