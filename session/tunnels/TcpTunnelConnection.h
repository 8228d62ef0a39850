#pragma once
// One tunnel: the connection to the remote side and the thread that makes
// it and then relays between it and the viewer. The thread answers the
// open (the open packet once connected, before any data; the close packet
// when the connect fails) and reports the close when the remote side ends.
// The remote side's bytes go to the viewer as tunnel data packets, held
// back while this tunnel's share of the viewer's send queue is full; the viewer's bytes are
// queued by Write without blocking and written out by the same thread as
// the socket takes them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "session/SendShare.h"
#include "session/SessionSink.h"
#include "session/tunnels/TcpTunnelServer.h"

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

    // Starts the thread, which connects and then relays.
    void Start();
    // Ends the thread and joins it (a connect under way is given up); the
    // socket closes with the object.
    void Stop();
    // True once the thread has ended by itself: the connect failed or the
    // remote side closed, and the viewer has been told.
    bool IsFinished() const { return m_finished; }
    // True the first time only: whoever tells the viewer that the tunnel is
    // gone calls it first, so that the viewer hears it once.
    bool ClaimCloseReport() { return !m_closeReported.exchange(true); }

    // Hands the viewer's bytes to the remote side without blocking (before
    // the connect they wait for it). False, with the error number in
    // `error`, when the tunnel cannot take them: the remote side has gone or
    // failed, or too much is still unsent.
    bool Write(const uint8_t* data, size_t size, int& error);

    const std::string& GetMagicId() const { return m_magicId; }

private:
    bool InitializePortForwardConnection();
    void TunnelListener();
    void Relay();
    void SendClosed();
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
    // The remote side's data; the thread stops reading while it is full.
    SendShare m_share{m_sink};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_closeReported{false};
    UniqueFd m_wake;  // eventfd: new bytes to write, or stop

    std::mutex m_ioMutex;
    bool m_connected = false;  // m_server's socket is used only once set
    std::vector<uint8_t> m_pending;
    size_t m_pendingOffset = 0;
    bool m_failed = false;
    int m_error = 0;
};
