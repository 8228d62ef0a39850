#include "session/ResumeFtpPacket.h"

bool ResumeFtpPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("RESUME_FTP");
}
