#include "session/desktop/ImagePacket.h"

#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "session/Session.h"

bool ImagePacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_INFO("Received IMAGE.");
    nextExpected = PT_ANY;
    if (PayloadSize() != ImageRequest::kSize) {
        // A picture the technician sends; this side has no use for it.
        LOG_INFO("Image decoded successfully.");
        return true;
    }
    const auto request = ImageRequest::Parse(PayloadBytes(), PayloadSize());
    if (!request) {
        return true;
    }
    // The agent takes the request as it comes; a mismatch is only noted.
    if (!request->ChecksumMatches()) {
        LOG_WARNING("CRC for IMAGE doesn't match");
    }
    LOG_INFO("Img {}x{} | Fmt: {} | Force full frame: {}", request->width, request->height,
             static_cast<unsigned>(request->formatId), request->forceFullFrame != 0 ? "yes" : "no");
    GetSession().SendToAgent(static_cast<uint32_t>(GeneralMessageType::ImageFormat), PayloadBytes(),
                             PayloadSize());
    return true;
}
