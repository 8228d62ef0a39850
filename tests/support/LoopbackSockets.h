#pragma once
// Real TCP sockets on the loopback interface for tests of the viewer
// connections, and a few waits that go with them.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/UniqueFd.h"

// Polls `pred` every 10 ms until it holds (true) or `limit` has passed.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A socket bound to `host`:`port` (0: any free port) and listening; not
// valid when the port is taken.
UniqueFd ListenOn(uint16_t port, uint32_t host = INADDR_LOOPBACK);
// A socket listening on every address at `port`, set up as servers set up
// theirs (SO_REUSEADDR): a connection of an earlier test that lingers in
// TIME_WAIT on the port does not stop it, a listener there does.
UniqueFd ListenLikeAServer(uint16_t port);
uint16_t LocalPort(int fd);
// A port that nothing listens on at the moment of the call.
uint16_t FreeTcpPort();
// A connection to 127.0.0.1:`port`; not valid when refused.
UniqueFd ConnectLoopback(uint16_t port);
// Two ends of one loopback connection: {viewer side, daemon side}.
std::pair<UniqueFd, UniqueFd> ConnectedLoopbackPair();
// Reads and drops data until the peer has closed (true) or `limit` passed.
bool SeesEndOfStream(int fd, std::chrono::milliseconds limit);
// Names of this process's threads, from /proc/self/task/*/comm.
std::set<std::string> ThreadNamesOfThisProcess();
