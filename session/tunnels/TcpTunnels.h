#pragma once
// The tunnels of one viewer session, by magic id. The list's mutex is held
// while a handler searches it, writes to a tunnel, or stops and removes one;
// a tunnel's own thread never takes it, so stopping (which joins that
// thread) under it cannot deadlock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "session/SessionSink.h"
#include "session/tunnels/TcpTunnelConnection.h"

class TcpTunnels {
public:
    // Tunnels one session may hold, connecting ones included: each is a
    // thread and two descriptors of the daemon.
    static constexpr size_t kMaxTunnels = 32;

    explicit TcpTunnels(SessionSink sink);
    // Stops every tunnel before the session goes, so that no tunnel thread
    // outlives it.
    ~TcpTunnels();
    TcpTunnels(const TcpTunnels&) = delete;
    TcpTunnels& operator=(const TcpTunnels&) = delete;

    const SessionSink& GetSink() const { return m_sink; }
    size_t Count() const;

    // Takes a connection into the list and starts it (it connects on its
    // own thread); false, the connection dropped unstarted, when the
    // session holds kMaxTunnels already.
    bool AddAndStart(std::unique_ptr<TcpTunnelConnection> connection);
    // Hands the viewer's bytes to the tunnel `id`; an unknown id is ignored.
    // A tunnel that cannot take them is answered with the close packet,
    // stopped and removed.
    void Write(const std::string& id, std::span<const uint8_t> data);
    // Stops and removes the tunnel `id`; false when there is none.
    bool Close(const std::string& id);
    void StopAll();

    // The viewer's answer that a tunnel is not (or no longer) open.
    void SendClosed(const std::string& id) const;

private:
    // First tunnel named `id`, or end(); caller holds m_mutex.
    std::vector<std::unique_ptr<TcpTunnelConnection>>::iterator FindLocked(const std::string& id);
    // Removes the tunnels whose thread has ended by itself (their viewer
    // has been told); caller holds m_mutex.
    void ReapLocked();

    SessionSink m_sink;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<TcpTunnelConnection>> m_tunnels;
};
