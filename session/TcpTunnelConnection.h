#pragma once
// One tunnel: the connection to the remote side and the thread that relays
// between it and the viewer. The remote side's bytes go to the viewer as
// tunnel data packets, held back while the viewer's send queue is full; the
// viewer's bytes are queued by Write without blocking and written out by the
// same thread as the socket takes them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "session/SessionSink.h"
#include "session/TcpTunnelServer.h"

class TcpTunnelConnection {
public:
    // Most bytes taken from the remote side for one data packet.
    static constexpr size_t kReadSize = 1024;
    // Most of the viewer's bytes waiting for the remote side; a remote side
    // that takes no more fails the tunnel instead of growing the daemon.
    static constexpr size_t kMaxPendingBytes = 4u * 1024u * 1024u;
    // Longest single wait of the thread when idle, and while the viewer's
    // queue is full.
    static constexpr int kIdleWaitMs = 1000;
    static constexpr int kRoomWaitMs = 20;

    TcpTunnelConnection(std::string magicId, TcpTunnelSettings settings, SessionSink sink);
    // Stops the connection when its owner has not.
    ~TcpTunnelConnection();
    TcpTunnelConnection(const TcpTunnelConnection&) = delete;
    TcpTunnelConnection& operator=(const TcpTunnelConnection&) = delete;

    bool InitializePortForwardConnection();
    void Start();
    // Ends the thread and joins it; the socket closes with the object.
    void Stop();

    // Hands the viewer's bytes to the remote side without blocking. False,
    // with the error number in `error`, when the tunnel cannot take them:
    // the remote side has gone or failed, or too much is still unsent.
    bool Write(const uint8_t* data, size_t size, int& error);

    const std::string& GetMagicId() const { return m_magicId; }
    int GetSocket() const { return m_server.GetSocket(); }

private:
    void TunnelListener();
    // Writes what is pending as far as the socket takes it; caller holds
    // m_ioMutex. False (m_error set) on a failure.
    bool FlushLocked();
    // Takes and relays one read's worth from the remote side; false when
    // the remote side has closed or failed.
    bool RelayFromRemote();
    void Wake();

    std::string m_magicId;
    TcpTunnelServer m_server;
    SessionSink m_sink;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    UniqueFd m_wake;  // eventfd: new bytes to write, or stop

    std::mutex m_ioMutex;
    std::vector<uint8_t> m_pending;
    size_t m_pendingOffset = 0;
    bool m_failed = false;
    int m_error = 0;
};
