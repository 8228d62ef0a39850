#include "session/ImageFlowControlPacket.h"

bool ImageFlowControlPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("IMAGE_FLOW_CONTROL");
}
