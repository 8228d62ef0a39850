#include "session/desktop/ControlPacket.h"

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"

// The input records go to the agent as they came: the agent checks each
// record's checksum and drops a trailing partial one.
bool ControlPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_TRACE("Received CONTROL.");
    nextExpected = PT_ANY;
    GetSession().SendToAgent(static_cast<uint32_t>(GeneralMessageType::Control), PayloadBytes(), PayloadSize());
    return true;
}
