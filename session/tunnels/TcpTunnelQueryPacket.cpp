#include "session/tunnels/TcpTunnelQueryPacket.h"

#include <string>

#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/PacketElements.h"
#include "config/ConfigManager.h"

namespace {

const char* TrueFalse(bool on) {
    return on ? "true" : "false";
}

}  // namespace

bool TcpTunnelQueryPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received TCP_TUNNEL_QUERY.");
    LOG_TRACE("Received: {}", LogSafe(PayloadText()));
    std::string query;
    if (!GetElementValue(PayloadText(), "query", query)) {
        LOG_ERROR("Unknown TCP_TUNNEL_QUERY command");
        return false;
    }
    const ConfigData& config = ConfigManager::GetInstance().GetConfig();
    std::string answer;
    if (query == "is_rdp_tunnel_allowed") {
        const char* value = TrueFalse(config.rdpForwardingAllowed != 0);
        LOG_INFO("Checking rpd tunnel, responding: {}", value);
        answer = std::string("<rdp_tunnel_allowed>") + value + "</rdp_tunnel_allowed>";
    } else if (query == "is_tcp_tunnel_allowed") {
        const char* value = TrueFalse(config.tcpForwardingAllowed != 0);
        LOG_INFO("Checking TCP tunnel, responding: {}", value);
        answer = std::string("<is_tcp_tunnel_allowed>") + value + "</is_tcp_tunnel_allowed>";
    } else if (query == "is_rdp_enabled") {
        LOG_INFO("Checking if rdp is enabled, responding: {}", "false");
        answer = "<rdp_enabled>false</rdp_enabled>";
    }
    reply.insert(reply.end(), answer.begin(), answer.end());
    nextExpected = PT_ANY;
    return true;
}
