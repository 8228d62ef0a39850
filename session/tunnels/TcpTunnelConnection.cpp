#include "session/tunnels/TcpTunnelConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "common/Log.h"
#include "common/TextUtils.h"
#include "session/tunnels/TunnelDataRecord.h"

namespace {

bool IsRetryable(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

TcpTunnelConnection::TcpTunnelConnection(std::string magicId, TcpTunnelSettings settings, SessionSink sink)
    : m_magicId(std::move(magicId)),
      m_server(std::move(settings)),
      m_sink(std::move(sink)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpTunnelConnection::~TcpTunnelConnection() {
    Stop();
    LOG_INFO("Tunnel connection destroyed");
}

bool TcpTunnelConnection::InitializePortForwardConnection() {
    if (!m_wake.Valid() || !m_server.SocketInit(m_wake.Get())) {
        LOG_ERROR("Error creating port forward on port {}", m_server.GetSettings().remotePort);
        return false;
    }
    return true;
}

void TcpTunnelConnection::SendClosed() {
    if (!ClaimCloseReport()) {
        return;
    }
    const std::string payload = "<magicid>" + m_magicId + "</magicid>";
    m_sink.send(PT_TCP_TUNNEL_CLOSE, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

void TcpTunnelConnection::Start() {
    LOG_INFO("Creating thread");
    m_thread = std::thread(&TcpTunnelConnection::TunnelListener, this);
}

void TcpTunnelConnection::Stop() {
    m_stop = true;
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void TcpTunnelConnection::Wake() {
    if (m_wake.Valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof(one));
    }
}

bool TcpTunnelConnection::Write(const uint8_t* data, size_t size, int& error) {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    if (m_failed) {
        error = m_error != 0 ? m_error : EPIPE;
        return false;
    }
    const size_t waiting = m_pending.size() - m_pendingOffset;
    if (waiting + size > kMaxPendingBytes) {
        m_failed = true;
        m_error = ENOBUFS;
        error = m_error;
        return false;
    }
    m_pending.insert(m_pending.end(), data, data + size);
    if (!m_connected) {
        return true;  // written once the connect is done
    }
    if (!FlushLocked()) {
        error = m_error;
        return false;
    }
    if (m_pendingOffset < m_pending.size()) {
        Wake();
    }
    return true;
}

bool TcpTunnelConnection::FlushLocked() {
    while (m_pendingOffset < m_pending.size()) {
        const ssize_t n = ::send(m_server.GetSocket(), m_pending.data() + m_pendingOffset,
                                 m_pending.size() - m_pendingOffset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            m_pendingOffset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        m_failed = true;
        m_error = n < 0 ? errno : EPIPE;
        return false;
    }
    if (m_pendingOffset == m_pending.size()) {
        m_pending.clear();
        m_pendingOffset = 0;
    } else if (m_pendingOffset > kMaxPendingBytes / 2) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingOffset));
        m_pendingOffset = 0;
    }
    return true;
}

bool TcpTunnelConnection::RelayFromRemote() {
    uint8_t buffer[kReadSize];
    const ssize_t n = ::recv(m_server.GetSocket(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
        const auto record = BuildTunnelData(m_magicId, std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        m_share.Send(PT_TCP_TUNNEL_DATA, record.data(), record.size());
        return true;
    }
    const int error = n == 0 ? 0 : errno;
    if (n < 0 && IsRetryable(error)) {
        return true;
    }
    LOG_INFO("Port Forward - Stopping code: {}", error);
    std::lock_guard<std::mutex> lock(m_ioMutex);
    // The socket stays open until the object goes, so that no other thread
    // can meet a reused descriptor; every later write fails.
    m_failed = true;
    m_error = error != 0 ? error : EPIPE;
    return false;
}

void TcpTunnelConnection::TunnelListener() {
    try {
        if (!InitializePortForwardConnection()) {
            {
                std::lock_guard<std::mutex> lock(m_ioMutex);
                m_failed = true;
                m_error = ECONNREFUSED;
            }
            if (!m_stop) {
                LOG_INFO("Could not establish connection with the remote port");
                SendClosed();
            }
        } else {
            {
                std::lock_guard<std::mutex> lock(m_ioMutex);
                m_connected = true;
            }
            // The viewer learns of the tunnel before any of its data.
            const std::string payload = "<magicid>" + m_magicId + "</magicid>";
            m_sink.send(PT_TCP_TUNNEL_OPEN, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
            Relay();
            if (!m_stop) {
                SendClosed();
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Port Forward - tunnel {} failed: {}", LogSafe(m_magicId), e.what());
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_failed = true;
    }
    LOG_INFO("Thread with magicId {} terminated", LogSafe(m_magicId));
    m_finished = true;
}

void TcpTunnelConnection::Relay() {
    {
        // Bytes the viewer sent while the connect was under way.
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (!FlushLocked()) {
            return;
        }
    }
    while (!m_stop) {
        // The viewer's other packets must not wait behind this tunnel's
        // data: the remote side is read only while its share has room.
        const bool room = m_share.HasRoom();
        bool pending = false;
        {
            std::lock_guard<std::mutex> lock(m_ioMutex);
            pending = m_pendingOffset < m_pending.size() && !m_failed;
        }
        pollfd fds[2] = {
            {m_server.GetSocket(), static_cast<short>((room ? POLLIN : 0) | (pending ? POLLOUT : 0)), 0},
            {m_wake.Get(), POLLIN, 0},
        };
        const int ready = ::poll(fds, 2, room ? kIdleWaitMs : kRoomWaitMs);
        if (ready < 0 && errno != EINTR) {
            LOG_ERROR("Port Forward - wait failed: {}", errno);
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wake.Get(), &count, sizeof(count));
        }
        if (fds[0].revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(m_ioMutex);
            FlushLocked();
        }
        // A hang-up or error is reported whatever was asked for; the
        // read then tells which it is.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !RelayFromRemote()) {
            break;
        }
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_failed) {
            break;  // a write to the remote side failed
        }
    }
}
