#include "session/tunnels/TcpTunnelServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "common/Log.h"

TcpTunnelServer::TcpTunnelServer(TcpTunnelSettings settings) : m_settings(std::move(settings)) {}

TcpTunnelServer::~TcpTunnelServer() {
    LOG_INFO("Port forward socket destroyed");
}

bool TcpTunnelServer::SocketInit(int wakeFd) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        LOG_ERROR("Error creating TCP tunnel socket - {}", errno);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_settings.remotePort));
    if (::inet_pton(AF_INET, m_settings.remoteHost.c_str(), &address.sin_addr) != 1) {
        LOG_ERROR("Invalid address - address not supported");
        return false;
    }
    // Connected without blocking, with a bound on the wait: an unreachable
    // host would otherwise hold the session's reader for minutes.
    int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && error == EINPROGRESS) {
        pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        do {
            rc = ::poll(p, wakeFd >= 0 ? 2 : 1, kConnectTimeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            error = ETIMEDOUT;
        } else if (rc < 0) {
            error = errno;
        } else if ((p[1].revents & POLLIN) != 0) {
            error = ECANCELED;
        } else {
            socklen_t len = sizeof(error);
            if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        LOG_ERROR("TCP tunnel connection failed with error {}", error);
        return false;
    }
    LOG_INFO("TCP tunnel successfully connected to remote port {}", m_settings.remotePort);
    m_socket = std::move(fd);
    m_connected = true;
    return true;
}
