#include "session/TcpTunnelOpenPacket.h"

bool TcpTunnelOpenPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("TCP_TUNNEL_OPEN");
}
