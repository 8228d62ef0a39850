#include "session/TcpTunnelClosePacket.h"

bool TcpTunnelClosePacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("TCP_TUNNEL_CLOSE");
}
