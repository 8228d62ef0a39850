#pragma once
// The outgoing connection to the relay gateway: announces this computer,
// waits for a viewer and hands each attached viewer's socket to the server
// manager, then opens a fresh connection for the next viewer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "daemon/GatewayConnection.h"
#include "daemon/Server.h"

class IServman;

// How long the gateway server waits; tests shorten them.
struct GatewayTimings {
    // A connect attempt on one port before the alternative port is tried.
    std::chrono::milliseconds connectTimeout{5000};
    // Reading one line.
    std::chrono::milliseconds receiveTimeout{5000};
    // Without any line from the gateway while waiting for a viewer, every
    // viewer session is stopped and the gateway is connected again.
    std::chrono::milliseconds silenceTimeout{30000};
    // Waiting for usable gateway parameters; after it the server ends, so
    // that its owner rebuilds it and verifies again.
    std::chrono::milliseconds parametersTimeout{300000};
};

class GatewayServer : public Server {
public:
    // Starts the listener, which waits for SetParameters before connecting.
    explicit GatewayServer(IServman& servman, const GatewayTimings& timings = {});
    ~GatewayServer() override;

    void SetParameters(const std::string& gatewayIp, const std::string& serverId, uint32_t port, uint32_t altPort);

    // The protocol state and last action, for the periodic report's log.
    uint32_t GetConnectionState() const { return m_connection.GetState(); }
    uint32_t GetConnectionAction() const { return m_connection.GetAction(); }

    // Longest line taken from the gateway; a longer one is cut there.
    static constexpr size_t kMaxLineLength = 1024;
    // Bytes asked for per read.
    static constexpr size_t kReadChunk = 256;

protected:
    void Listener() override;
    void WakeListener() override;

private:
    bool WaitForParameters();
    bool InitSocket();
    bool ConnectToGateway();
    bool Send(const std::string& line);
    bool Receive(std::string& text);
    bool GatewayState(uint32_t action, const std::string& outLine, std::string& received);
    bool WaitForViewer(std::string& received);
    bool Reconnect();
    // Waits for `events` on the socket until `deadline`; a stop ends the
    // wait. >0 ready, 0 time-out or stop, <0 error.
    int PollSocket(short events, std::chrono::steady_clock::time_point deadline);

    IServman& m_servman;
    const GatewayTimings m_timings;

    std::string m_gatewayIp;
    GatewayConnection m_connection;
    std::chrono::steady_clock::time_point m_timerStart{};
    std::atomic<uint32_t> m_port{0};
    std::atomic<uint32_t> m_altPort{0};
    std::atomic<uint32_t> m_currentPort{0};
    std::mutex m_mutex;
    std::condition_variable m_parametersSet;
};
