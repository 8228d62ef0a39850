#include "session/FileUploadTransferPacket.h"

bool FileUploadTransferPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_UPLOAD_TRANSF");
}
