#include "session/desktop/GetClipboardPacket.h"

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"

// The agent answers with the clipboard record, which the session relays to
// the viewer as a packet of this type.
bool GetClipboardPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_INFO("Received GET_CLIPBOARD.");
    nextExpected = PT_ANY;
    GetSession().SendToAgent(static_cast<uint32_t>(GeneralMessageType::Clipboard), nullptr, 0);
    return true;
}
