#include "session/FileUploadRequestPacket.h"

bool FileUploadRequestPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_UPLOAD_REQ");
}
