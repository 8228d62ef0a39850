#include "session/TcpTunnelQueryPacket.h"

bool TcpTunnelQueryPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("TCP_TUNNEL_QUERY");
}
