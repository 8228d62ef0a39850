#include "session/desktop/ImageFlowControlPacket.h"

#include <cstring>

#include "common/Log.h"
#include "session/Session.h"

namespace {
// The viewer's count of image bytes received, a little-endian u64.
constexpr size_t kAckCountSize = 8;
}  // namespace

bool ImageFlowControlPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    LOG_TRACE("Received IMAGE_FLOW_CONTROL.");
    nextExpected = PT_ANY;
    if (PayloadSize() < kAckCountSize) {
        LOG_WARNING("IMAGE_FLOW_CONTROL of {} bytes holds no byte count -> ignored.", PayloadSize());
        return true;
    }
    const uint8_t* p = PayloadBytes();
    uint64_t acknowledged = 0;
    for (size_t i = 0; i < kAckCountSize; ++i) {
        acknowledged |= uint64_t{p[i]} << (8 * i);
    }
    GetSession().AckImageBytes(acknowledged);
    return true;
}
