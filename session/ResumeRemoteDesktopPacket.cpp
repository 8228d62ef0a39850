#include "session/ResumeRemoteDesktopPacket.h"

bool ResumeRemoteDesktopPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("RESUME_REMOTE_DESKTOP");
}
