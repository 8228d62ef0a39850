#include "session/tunnels/TcpTunnelOpenPacket.h"

#include <memory>
#include <optional>
#include <string>

#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/TagText.h"
#include "config/ConfigManager.h"
#include "session/Session.h"
#include "session/tunnels/TcpTunnels.h"
#include "session/tunnels/TunnelDataRecord.h"

namespace {

constexpr int kMaxPort = 65535;

// A port is decimal digits only, 1 to 65535; anything else is refused.
std::optional<int> ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int port = std::stoi(text);
    if (port < 1 || port > kMaxPort) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

bool TcpTunnelOpenPacket::Process(std::vector<uint8_t>& /*reply*/, PacketType& nextExpected) {
    TcpTunnels& tunnels = GetSession().GetTunnels();
    LOG_INFO("Received TCP_TUNNEL_OPEN.");
    LOG_INFO("Connection list: {}", tunnels.Count());
    const std::string_view payload = PayloadText();
    std::string host;
    std::string portText;
    std::string id;
    if (!FindTag(payload, "remotehost", host) || !FindTag(payload, "remoteport", portText) ||
        !FindTag(payload, "magicid", id)) {
        LOG_ERROR("Error processing port forward data");
        return false;
    }
    LOG_INFO("Creating Port Forward settings using remote host {} and port {} with magicId {}", LogSafe(host),
             LogSafe(portText), LogSafe(id));
    if (ConfigManager::GetInstance().GetConfig().tcpForwardingAllowed == 0) {
        LOG_INFO("TCP forwarding is not allowed -> tunnel {} refused.", LogSafe(id));
        tunnels.SendClosed(id);
        return false;
    }
    const std::optional<int> port = ParsePort(portText);
    if (!port) {
        LOG_ERROR("Invalid remote port {} -> tunnel {} refused.", LogSafe(portText), LogSafe(id));
        tunnels.SendClosed(id);
        return false;
    }
    // Data records cannot name a longer id, so such a tunnel could never be used.
    if (id.size() > kTunnelMaxIdLength) {
        LOG_ERROR("Tunnel id of {} bytes is longer than {} -> refused.", id.size(), kTunnelMaxIdLength);
        tunnels.SendClosed(id);
        return false;
    }
    // The connect (up to its time-out) runs on the tunnel's own thread,
    // which answers the open when it is done; this reader goes on at once.
    auto connection = std::make_unique<TcpTunnelConnection>(id, TcpTunnelSettings{*port, host}, tunnels.GetSink());
    if (!tunnels.AddAndStart(std::move(connection))) {
        LOG_ERROR("The session holds {} tunnels already -> tunnel {} refused.", TcpTunnels::kMaxTunnels, LogSafe(id));
        tunnels.SendClosed(id);
        return false;
    }
    nextExpected = PT_ANY;
    return true;
}
