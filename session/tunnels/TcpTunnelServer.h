#pragma once
// The computer's end of one tunnel: a TCP connection to a host and port of
// the computer's network. The socket is non-blocking once connected, so
// that nothing the tunnel does can hold up the session's reader.

#include <string>

#include "common/UniqueFd.h"

struct TcpTunnelSettings {
    int remotePort = 0;
    std::string remoteHost;
};

class TcpTunnelServer {
public:
    // Longest wait for the remote side to accept the connection.
    static constexpr int kConnectTimeoutMs = 10000;

    explicit TcpTunnelServer(TcpTunnelSettings settings);
    ~TcpTunnelServer();
    TcpTunnelServer(const TcpTunnelServer&) = delete;
    TcpTunnelServer& operator=(const TcpTunnelServer&) = delete;

    // Connects to the settings' dotted IPv4 address and port. A readable
    // `wakeFd` (when given) gives the wait up at once.
    bool SocketInit(int wakeFd = -1);
    int GetSocket() const { return m_socket.Get(); }
    bool IsConnected() const { return m_connected; }
    const TcpTunnelSettings& GetSettings() const { return m_settings; }

private:
    UniqueFd m_socket;
    bool m_connected = false;
    TcpTunnelSettings m_settings;
};
