#include "session/FileDownloadTransferPacket.h"

bool FileDownloadTransferPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_DOWNLOAD_TRANSF");
}
