#include "session/desktop/SetActiveDisplayPacket.h"

#include <string>

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"

namespace {

// The device text is an index the agent listed; anything else a viewer puts
// there reaches the log cut short and with its control bytes shown as codes.
constexpr size_t kLoggedDeviceChars = 64;

std::string Printable(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < kLoggedDeviceChars; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02X}", c);
        }
    }
    if (text.size() > kLoggedDeviceChars) {
        out += "...";
    }
    return out;
}

}  // namespace

bool SetActiveDisplayPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_DEBUG("Received SET_ACTIVE_DISPLAY.");
    LOG_DEBUG("Received SET_ACTIVE_DISPLAY: {}", Printable(PayloadText()));
    nextExpected = PT_ANY;
    GetSession().SendToAgent(static_cast<uint32_t>(GeneralMessageType::SwitchMonitor), PayloadBytes(),
                             PayloadSize());
    return true;
}
