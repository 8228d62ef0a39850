#include "session/files/ResumeFtpPacket.h"

#include "common/Log.h"

// Transfers are paced by the viewer's own requests; the pause packets are
// only noted.
bool ResumeFtpPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    LOG_INFO("Received RESUME_FTP.");
    return true;
}
