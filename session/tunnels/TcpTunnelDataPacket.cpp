#include "session/tunnels/TcpTunnelDataPacket.h"

#include <span>

#include "common/Log.h"
#include "session/Session.h"
#include "session/tunnels/TcpTunnels.h"
#include "session/tunnels/TunnelDataRecord.h"

bool TcpTunnelDataPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    nextExpected = PT_ANY;
    if (PayloadSize() == 0) {
        LOG_INFO("Received empty TCP_TUNNEL_DATA from viewer");
        return false;
    }
    const TunnelData record = ParseTunnelData(std::span<const uint8_t>(PayloadBytes(), PayloadSize()));
    if (!record.id.empty()) {
        GetSession().GetTunnels().Write(record.id, record.data);
    }
    return true;
}
