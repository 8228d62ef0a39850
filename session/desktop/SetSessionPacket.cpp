#include "session/desktop/SetSessionPacket.h"

#include <string>

#include "common/Log.h"
#include "common/PacketElements.h"
#include "session/Session.h"

bool SetSessionPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    nextExpected = PT_ANY;
    std::string viewId;
    if (GetElementValue(PayloadText(), "SESSIONID", viewId) && !viewId.empty()) {
        return GetSession().SwitchVt(viewId);
    }
    LOG_ERROR("Wrong Session ID or Session ID not found in Set Session request.");
    return false;
}
