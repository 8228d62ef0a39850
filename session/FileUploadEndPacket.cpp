#include "session/FileUploadEndPacket.h"

bool FileUploadEndPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("FILE_UPLOAD_END");
}
