#include "session/files/SuspendFtpPacket.h"

#include "common/Log.h"

// Transfers are paced by the viewer's own requests; the pause packets are
// only noted.
bool SuspendFtpPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    LOG_INFO("Received SUSPEND_FTP.");
    return true;
}
