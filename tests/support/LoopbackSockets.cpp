/*
 * Thin wrappers over the socket calls that report failure as an invalid UniqueFd or port 0 instead
 * of throwing, plus two helpers that watch for a closed peer and list thread names.
 */
#include "tests/support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>

namespace {

// Takes host and port in host byte order, as INADDR_LOOPBACK is defined, and converts both.
sockaddr_in Address(uint32_t host, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(port);
    return addr;
}

UniqueFd Listen(uint16_t port, uint32_t host, bool reuseAddress) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto addr = Address(host, port);
    const int one = 1;
    // The steps run in this order and stop at the first failure; SO_REUSEADDR has an effect only
    // when set before bind.
    if (!s.Valid() ||
        (reuseAddress && ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) ||
        ::bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s.Get(), 8) != 0) {
        return UniqueFd();
    }
    return s;
}

}  // namespace

UniqueFd ListenOn(uint16_t port, uint32_t host) {
    return Listen(port, host, false);
}

UniqueFd ListenLikeAServer(uint16_t port) {
    return Listen(port, INADDR_ANY, true);
}

// After a bind to port 0 this is how the port chosen by the kernel becomes known.
uint16_t LocalPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

uint16_t FreeTcpPort() {
    const UniqueFd s = ListenOn(0, INADDR_ANY);
    return s.Valid() ? LocalPort(s.Get()) : 0;
}

UniqueFd ConnectLoopback(uint16_t port) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto addr = Address(INADDR_LOOPBACK, port);
    if (!c.Valid() || ::connect(c.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return UniqueFd();
    }
    return c;
}

std::pair<UniqueFd, UniqueFd> ConnectedLoopbackPair() {
    const UniqueFd listener = ListenOn(0);
    // One thread can do both ends: the kernel completes the connection in the listener's backlog,
    // so connect returns before accept4 is called.
    UniqueFd viewer = ConnectLoopback(LocalPort(listener.Get()));
    UniqueFd daemon(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(viewer), std::move(daemon)};
}

bool SeesEndOfStream(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the limit again, which may be overrun
        // by about one slice.
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            // 0 is an orderly close; an error such as a reset counts as the end too.
            if (::recv(fd, buf, sizeof(buf), 0) <= 0) {
                return true;
            }
        }
    }
    return false;
}

std::set<std::string> ThreadNamesOfThisProcess() {
    std::set<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            // A thread that ended since readdir has no file to open and is skipped. Threads
            // sharing a name appear once in the set.
            if (std::getline(comm, name)) {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}
