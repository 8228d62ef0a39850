#include "session/SessionPerfParamsPacket.h"

bool SessionPerfParamsPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("SESSION_PERF_PARAMS");
}
