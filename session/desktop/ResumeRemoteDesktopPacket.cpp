#include "session/desktop/ResumeRemoteDesktopPacket.h"

#include <string_view>

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"
#include "session/SessionInfo.h"

bool ResumeRemoteDesktopPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_DEBUG("Received RESUME_REMOTE_DESKTOP.");
    nextExpected = PT_ANY;
    Session& session = GetSession();
    const uint32_t graphics = session.GetActiveSessionGraphics();
    if (graphics == kGraphicsX11) {
        LOG_DEBUG("X11 system detected. Sending Resume Desktop command to Agent.");
        session.SendToAgent(static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop), nullptr, 0);
        return true;
    }
    std::string_view answer;
    if (graphics == kGraphicsWayland) {
        LOG_DEBUG("Wayland system detected.");
        answer = "<WAYLAND_DETECTED/>";
    } else {
        LOG_DEBUG("No graphics system detected.");
        answer = "<X11_NOT_DETECTED/>";
    }
    // The active session's agent may be on its way (listed, not yet
    // linked): once linked, it is told to capture as the viewer asked.
    session.KeepForAgent(static_cast<uint32_t>(GeneralMessageType::ResumeRemoteDesktop));
    session.SendPacket(PT_CAPTURE_STATUS, answer);
    LOG_DEBUG("Sending PCK_CAPTURE_STATUS with \"{}\" as an answer", answer);
    return true;
}
