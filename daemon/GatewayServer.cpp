#include "daemon/GatewayServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/Log.h"
#include "common/SystemInfo.h"
#include "daemon/IServman.h"
#include "daemon/ViewerSocketLiveness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest single wait when the stop cannot wake a socket wait.
constexpr auto kPollSlice = 100ms;
constexpr uint32_t kMaxPort = 65535;

bool ValidPort(uint32_t port) {
    return port != 0 && port <= kMaxPort;
}

}  // namespace

GatewayServer::GatewayServer(IServman& servman, const GatewayTimings& timings)
    : m_servman(servman), m_timings(timings) {
    StartListener();
}

GatewayServer::~GatewayServer() {
    StopListener();
}

void GatewayServer::WakeListener() {
    // Under the lock, so that a WaitForParameters between its check of the
    // flag and its sleep cannot miss the wake.
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
    }
    m_parametersSet.notify_all();
}

void GatewayServer::SetParameters(const std::string& gatewayIp, const std::string& serverId, uint32_t port,
                                  uint32_t altPort) {
    m_port = port;
    m_altPort = altPort;
    {
        std::lock_guard lock(m_mutex);
        m_gatewayIp = gatewayIp;
        m_connection.SetServerId(serverId);
    }
    m_parametersSet.notify_all();
}

void GatewayServer::Listener() {
    LOG_INFO("Starting Gateway Server thread with id={}", GetThreadId());
    SetThreadName("VLMd-GWserver");

    if (!WaitForParameters()) {
        return;
    }
    if (!InitSocket() || !ConnectToGateway()) {
        LOG_INFO("Not connected to Gateway");
        m_running = false;
        return;
    }

    std::string received;
    while (m_running) {
        std::string outLine;
        const uint32_t action = m_connection.Process(received, outLine);
        // Only ever clear the flag here: a stop that arrives meanwhile must win.
        if (!GatewayState(action, outLine, received)) {
            m_running = false;
        }
    }
    // The gateway learns at once that this connection is given up.
    CloseSocket();
}

bool GatewayServer::WaitForParameters() {
    const auto deadline = Clock::now() + m_timings.parametersTimeout;
    std::unique_lock lock(m_mutex);
    while (m_running) {
        if (!m_gatewayIp.empty() && (ValidPort(m_port) || ValidPort(m_altPort))) {
            return true;
        }
        if (Clock::now() >= deadline) {
            LOG_ERROR("No usable gateway address and port within {} ms; giving this gateway connection up",
                      m_timings.parametersTimeout.count());
            return false;
        }
        // SetParameters and the stop notify; nothing else can end the wait.
        m_parametersSet.wait_until(lock, deadline);
    }
    return false;
}

bool GatewayServer::InitSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LOG_WARNING("Error creating TCP socket.");
        return false;
    }
    CloseSocket();
    m_socket = fd;
    return true;
}

int GatewayServer::PollSocket(short events, Clock::time_point deadline) {
    while (m_running) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return 0;
        }
        // Without a wake descriptor the stop is looked for every slice.
        const auto slice = WakeFd() >= 0 ? deadline - now : std::min<Clock::duration>(kPollSlice, deadline - now);
        pollfd pfd[2] = {{m_socket.load(), events, 0}, {WakeFd(), POLLIN, 0}};
        const int rc = ::poll(pfd, WakeFd() >= 0 ? 2 : 1,
                              static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (rc > 0 && pfd[0].revents == 0) {
            return 0;  // the stop
        }
        if (rc > 0) {
            return rc;
        }
        if (rc < 0 && errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

bool GatewayServer::ConnectToGateway() {
    std::string address;
    {
        std::lock_guard lock(m_mutex);
        address = m_gatewayIp;
    }
    const uint32_t firstPort = m_port;
    const uint32_t altPort = m_altPort;

    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
        m_currentPort = 0;
        LOG_ERROR("Gateway address {} is not a dotted IPv4 address", WithoutControlCharacters(address));
        return false;
    }

    // Without a usable first port the alternative one is all there is.
    uint32_t port = ValidPort(firstPort) ? firstPort : altPort;
    m_currentPort = port;
    m_timerStart = Clock::now();

    while (m_running) {
        target.sin_port = htons(static_cast<uint16_t>(port));
        int error = 0;
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            error = errno;
        }
        if (error == EINPROGRESS || error == EALREADY || error == EINTR) {
            const int ready = PollSocket(POLLOUT, m_timerStart + m_timings.connectTimeout);
            if (ready < 0) {
                error = errno;
            } else if (ready > 0) {
                socklen_t len = sizeof(error);
                if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                    error = errno;
                }
            } else if (!m_running) {
                return false;
            } else if (port != firstPort || !ValidPort(altPort)) {
                // Both ports stayed silent (or there is no second one).
                m_currentPort = 0;
                LOG_ERROR("Failed to connect to GW socket {} on both ports {} ({})", address, firstPort, altPort);
                return false;
            } else {
                LOG_WARNING("Failed to connect to GW socket {}:{} -> trying alternative port: {}.", address, firstPort,
                            altPort);
                port = altPort;
                m_timerStart = Clock::now();
                m_currentPort = port;
                if (!InitSocket()) {
                    m_currentPort = 0;
                    return false;
                }
                continue;
            }
        }
        if (error != 0) {
            m_currentPort = 0;
            LOG_ERROR("Error while connecting to socket on port {}; errno: {}", port, error);
            return false;
        }
        break;
    }
    if (!m_running) {
        return false;
    }

    // The announcement lines and, after the hand-over, the viewer's packets
    // are small writes that must not wait for an acknowledgement.
    const int one = 1;
    if (::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        LOG_WARNING("Could not set TCP_NODELAY on the gateway connection, errno = {}", errno);
    }
    // This socket carries the viewer once the gateway attaches one.
    ViewerSocketLiveness::Apply(m_socket);

    // Reads and writes below wait in poll; the socket goes to the TCP server
    // in blocking mode, as a freshly accepted one would.
    const int flags = ::fcntl(m_socket, F_GETFL);
    if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        LOG_ERROR("Failed to set blocking TCP mode after connection");
        CloseSocket();
        m_running = false;
        return false;
    }
    return true;
}

bool GatewayServer::Send(const std::string& line) {
    const auto deadline = Clock::now() + m_timings.receiveTimeout;
    size_t sent = 0;
    while (sent < line.size()) {
        if (PollSocket(POLLOUT, deadline) <= 0) {
            LOG_ERROR("TCP (GW) send error.");
            return false;
        }
        const ssize_t n = ::send(m_socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (IsRetryableError()) {
                continue;
            }
            LOG_ERROR("TCP (GW) send error.");
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool GatewayServer::Receive(std::string& text) {
    text.clear();
    m_timerStart = Clock::now();
    const auto deadline = m_timerStart + m_timings.receiveTimeout;
    char buffer[kReadChunk];

    while (m_running) {
        const int ready = PollSocket(POLLIN, deadline);
        if (ready == 0) {
            return true;  // time-out or stop: whatever was read
        }
        ssize_t n = -1;
        if (ready > 0) {
            // Take at most one line: what follows "200 CONNECTED" belongs to
            // the viewer's session, so it must stay in the socket.
            const size_t want = std::min(sizeof(buffer), kMaxLineLength - text.size());
            n = ::recv(m_socket, buffer, want, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                const auto* end = std::find(buffer, buffer + n, '\n');
                const size_t take = end == buffer + n ? static_cast<size_t>(n) : static_cast<size_t>(end - buffer) + 1;
                n = ::recv(m_socket, buffer, take, MSG_DONTWAIT);
            }
        }
        if (n < 0) {
            if (m_running && ready > 0 && IsRetryableError()) {
                continue;
            }
            LOG_ERROR("TCP (GW) socket error while reading {}", errno);
            CloseSocket();
            return false;
        }
        if (n == 0) {
            LOG_INFO("TCP (GW) socket shutdown.");
            CloseSocket();
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
        if (text.back() == '\n') {
            return true;
        }
        if (text.size() >= kMaxLineLength) {
            LOG_WARNING("Gateway line longer than {} bytes; taking its beginning", kMaxLineLength);
            return true;
        }
    }
    return true;
}

bool GatewayServer::GatewayState(uint32_t action, const std::string& outLine, std::string& received) {
    switch (action) {
        case GatewayConnection::kSendAndReceive:
            if (!Send(outLine)) {
                return false;
            }
            return Receive(received);
        case GatewayConnection::kWaitForLine:
            return WaitForViewer(received);
        case GatewayConnection::kGiveUp:
            LOG_ERROR("Cannot connect to Gateway");
            return false;
        case GatewayConnection::kHandOver: {
            LOG_INFO("Trying to spawn TCP server from gateway loop.");
            if (!m_servman.SpawnTcpServer(m_socket.load(), static_cast<uint16_t>(m_currentPort.load()))) {
                // The connection stays ours and announces itself again.
                return true;
            }
            // The socket now belongs to the viewer's TCP server.
            m_socket = -1;
            received.clear();
            if (!WaitForParameters() || !InitSocket()) {
                return false;
            }
            return ConnectToGateway();
        }
        default:
            return true;
    }
}

bool GatewayServer::WaitForViewer(std::string& received) {
    received.clear();
    // The gateway chooses how often it sends a line: these follow the
    // connection's log budget.
    if (m_connection.IsLineLogged()) {
        LOG_INFO("Setting timer ------");
    }
    const auto start = Clock::now();
    while (m_running && received.empty()) {
        if (!Receive(received)) {
            return false;
        }
        const auto elapsed = Clock::now() - start;
        if (m_connection.IsLineLogged()) {
            LOG_INFO("Elapsed time: {} seconds", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        }
        m_connection.LogLineSummary();
        if (received.empty() && elapsed >= m_timings.silenceTimeout) {
            LOG_INFO("Stopping active tcp sessions to reset the gateway");
            m_servman.StopAllActiveTcpSessions();
            LOG_INFO("Trying to reconnect the gateway");
            return Reconnect();
        }
    }
    return true;
}

bool GatewayServer::Reconnect() {
    CloseSocket();
    if (!WaitForParameters() || !InitSocket() || !ConnectToGateway()) {
        LOG_INFO("Gateway reconnection failed");
        return false;
    }
    LOG_INFO("Reconnected with gateway");
    // A fresh connection has to announce itself before a viewer can come.
    m_connection.Restart();
    return true;
}
