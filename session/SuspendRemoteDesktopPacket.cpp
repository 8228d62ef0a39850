#include "session/SuspendRemoteDesktopPacket.h"

bool SuspendRemoteDesktopPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SUSPEND_REMOTE_DESKTOP");
}
