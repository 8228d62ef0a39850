#include "session/desktop/SetClipboardPacket.h"

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"

// The record goes to the agent unchanged; the agent checks its length and
// checksum before it takes the X clipboard. The text is never logged.
bool SetClipboardPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    LOG_INFO("Received SET_CLIPBOARD.");
    GetSession().SendToAgent(static_cast<uint32_t>(GeneralMessageType::SetClipboard), PayloadBytes(),
                             PayloadSize());
    return true;
}
