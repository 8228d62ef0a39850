#include "session/SuspendFtpPacket.h"

bool SuspendFtpPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SUSPEND_FTP");
}
