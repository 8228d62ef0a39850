#include "session/desktop/SuspendRemoteDesktopPacket.h"

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"
#include "session/SessionInfo.h"

bool SuspendRemoteDesktopPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_DEBUG("Received SUSPEND_REMOTE_DESKTOP.");
    nextExpected = PT_ANY;
    if (GetSession().GetActiveSessionGraphics() == kGraphicsX11) {
        GetSession().SendToAgent(static_cast<uint32_t>(GeneralMessageType::SuspendRemoteDesktop), nullptr, 0);
    }
    return true;
}
