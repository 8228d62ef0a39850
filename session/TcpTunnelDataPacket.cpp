#include "session/TcpTunnelDataPacket.h"

bool TcpTunnelDataPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& /*nextExpected*/) {
    return NotHandled("TCP_TUNNEL_DATA");
}
