#pragma once
// Discovery in the local network: answers a viewer's UDP query that names
// this computer with the port of a freshly started TCP server.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "daemon/LogBudget.h"
#include "daemon/Server.h"

class IServman;

class UdpServer : public Server {
public:
    // Gives the computer's server unique id (empty when unknown).
    using ServerUniqueIdSource = std::function<std::string()>;

    // Binds the first free port of the discovery range and starts the
    // listener. Never throws on a socket failure: the server is then simply
    // not running. Without `serverUniqueId` the id is read from the loaded
    // configuration at each query.
    explicit UdpServer(IServman& servman, ServerUniqueIdSource serverUniqueId = {});
    ~UdpServer() override;

    // The bound port, 0 when none.
    uint16_t GetPort() const { return m_port; }

    static constexpr uint16_t kFirstPort = 43212;
    static constexpr uint16_t kPortCount = 16;
    // A datagram is read into a buffer of this size; the rest is cut off.
    static constexpr size_t kMaxDatagramSize = 4096;

    static constexpr std::string_view kQueryStart = "<query><cmd>tcp_p2p_discovery</cmd><shuid>";
    static constexpr std::string_view kQueryEnd = "</shuid>";

    // SHA-256 of the id as 64 upper-case hex digits, as queries carry it.
    static std::string ServerHash(const std::string& serverUniqueId);
    // Whether a discovery query names the computer with this id, whose hash
    // it must carry exactly; never with an empty id.
    static bool IsQueryFor(std::string_view query, const std::string& serverUniqueId);
    // Why a datagram is not a query for this computer; empty when it is.
    static std::string Refusal(std::string_view query, const std::string& serverUniqueId);

    // Refused datagrams logged in full each second; the rest are counted
    // into one line a minute.
    static constexpr size_t kRefusalLinesPerSecond = 5;
    static constexpr std::chrono::seconds kRefusalSummaryInterval{60};

protected:
    void Listener() override;

private:
    // One datagram into `bytes` (empty when none came within a short wait).
    // False when the socket failed or the server is stopping.
    bool ReadFromSocket(std::string& bytes, sockaddr_in& sender);
    void Answer(const std::string& query, const sockaddr_in& sender);
    void NoteRefusal(const std::string& refusal);
    void LogRefusalSummary();

    IServman& m_servman;
    ServerUniqueIdSource m_serverUniqueId;
    uint16_t m_port = 0;
    // Used by the listener thread only.
    LogBudget m_refusalLog{kRefusalLinesPerSecond, kRefusalSummaryInterval};
};
