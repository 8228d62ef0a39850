#include "daemon/ViewerSocketLiveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/Log.h"

bool ViewerSocketLiveness::Apply(int fd) {
    const int on = 1;
    const int idle = static_cast<int>(kKeepAliveIdle.count());
    const int interval = static_cast<int>(kKeepAliveInterval.count());
    const int probes = kKeepAliveProbes;
    const auto userTimeout = static_cast<unsigned int>(kUserTimeout.count());
    const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0 &&
                    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout)) == 0;
    if (!ok) {
        LOG_WARNING("Could not set keep-alive and user time-out on a viewer socket, errno = {}", errno);
    }
    return ok;
}

std::string ViewerSocketLiveness::Reason(int error) {
    if (error == ETIMEDOUT) {
        return fmt::format("the viewer stopped answering (no acknowledgement or keep-alive reply within {} s)",
                           kUserTimeout.count() / 1000);
    }
    return fmt::format("errno {} ({})", error, std::strerror(error));
}
