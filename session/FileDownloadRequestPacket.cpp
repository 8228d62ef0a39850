#include "session/FileDownloadRequestPacket.h"

bool FileDownloadRequestPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_DOWNLOAD_REQ");
}
