#include "daemon/Servman.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/PacketType.h"
#include "session/handshake/ServerIdentity.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestServerIdentity.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ViewerFrames.h"

// These tests use the fixed direct ports 5948 to 5963; tests.cmake gives
// them a resource lock so that nothing else in the suite holds those ports.

namespace {

using namespace std::chrono_literals;

// Holds a port the way another program would: bound on every address and
// listening. Earlier tests leave their closed viewer connections in
// TIME_WAIT on these ports, which must not keep the port from being held.
UniqueFd HoldPort(uint16_t port) {
    UniqueFd s = ListenLikeAServer(port);
    EXPECT_TRUE(s.Valid()) << "port " << port;
    return s;
}

// True when the daemon has closed the connection by now, without waiting.
bool ClosedNow(int fd) {
    char b[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// Sends a Hello and waits for the daemon's answer.
bool PassHello(int fd) {
    const auto hello = ViewerFrame(EncodeViewerPacket(PT_HELLO, 0, std::string_view("HELLO")));
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 10000) > 0 && ::recv(fd, &b, 1, MSG_PEEK) == 1;
}

class ServmanTest : public ::testing::Test {
protected:
    TestServerIdentity m_identity;
};

TEST(ServmanBandwidthTest, EachConnectionGetsAnEqualShare) {
    struct Case {
        uint32_t maxBandwidth;
        size_t servers;
        uint32_t share;
    };
    const std::vector<Case> cases = {
        {786432, 1, 786432}, {786432, 3, 262144}, {786432, 4, 196608},
        {1000, 3, 333},  // integer division
        {0, 2, 0},       // no cap stays no cap
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Servman::ShareOfBandwidth(c.maxBandwidth, c.servers), c.share)
            << c.maxBandwidth << " among " << c.servers;
    }
}

TEST_F(ServmanTest, DirectPortSkipsPortsHeldElsewhereAndPortsOfListedServers) {
    Servman servman;
    UniqueFd held5948 = HoldPort(5948);
    UniqueFd held5950 = HoldPort(5950);

    ASSERT_EQ(servman.SpawnTcpServer(), 5949);
    // Once its viewer is in, the server no longer listens, but the port
    // stays its own.
    UniqueFd viewer = ConnectLoopback(5949);
    ASSERT_TRUE(viewer.Valid());
    // Nothing listens there any more once the server has taken its viewer.
    ASSERT_TRUE(WaitUntil([] { return ListenLikeAServer(5949).Valid(); }, 10000ms));

    held5948.Reset();
    EXPECT_EQ(servman.SpawnTcpServer(), 5948);
    EXPECT_EQ(servman.SpawnTcpServer(), 5951) << "5949 is in use by a listed server, 5950 is held";
    EXPECT_EQ(servman.GetServerCount(), 3u);
}

TEST_F(ServmanTest, NoFreeDirectPortGivesMinusOneButRelayedConnectionsStillRun) {
    Servman servman;
    std::vector<UniqueFd> held;
    for (uint16_t port = Servman::kFirstDirectPort; port <= Servman::kLastDirectPort; ++port) {
        held.push_back(HoldPort(port));
    }
    EXPECT_EQ(servman.SpawnTcpServer(), -1);
    EXPECT_EQ(servman.GetServerCount(), 0u);

    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    EXPECT_TRUE(servman.SpawnTcpServer(daemonSide.Release(), 443));
    EXPECT_EQ(servman.GetServerCount(), 1u);
}

TEST_F(ServmanTest, GuardianRemovesServerWhoseViewerNeverCameAndPortIsReused) {
    Servman servman;
    ASSERT_TRUE(servman.Start());
    ASSERT_TRUE(WaitUntil([] { return ThreadNamesOfThisProcess().count("VLMd-Servman") == 1; }, 10000ms));
    LogCapture log;
    const int port = servman.SpawnTcpServer();
    ASSERT_EQ(port, 5948);
    ASSERT_TRUE(WaitUntil([&] { return servman.GetServerCount() == 0; }, 15000ms));
    EXPECT_TRUE(log.Contains("TCP thread not running -> destroying TCP server (port 5948)."));
    EXPECT_EQ(servman.SpawnTcpServer(), 5948);
}

// With no connection the guardian sleeps without a time-out; each new
// connection must wake it, or a finished one would never be reaped. Each
// round starts after the previous one emptied the list, so the guardian is
// asleep (or about to be) when the connection comes.
TEST_F(ServmanTest, ARelayedConnectionAfterAnEmptySpellIsStillReaped) {
    Servman servman;
    ASSERT_TRUE(servman.Start());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto [viewer, daemonSide] = ConnectedLoopbackPair();
        ASSERT_TRUE(servman.SpawnTcpServer(daemonSide.Release(), 443));
        ASSERT_TRUE(PassHello(viewer.Get()));
        viewer.Reset();
        ASSERT_TRUE(WaitUntil([&] { return servman.GetServerCount() == 0; }, 10000ms));
    }
}

TEST_F(ServmanTest, StopAllEndsEverySessionAndGuardianClearsTheList) {
    Servman servman;
    ASSERT_TRUE(servman.Start());
    std::vector<UniqueFd> viewers;
    for (int i = 0; i < 3; ++i) {
        auto [viewer, daemonSide] = ConnectedLoopbackPair();
        ASSERT_TRUE(servman.SpawnTcpServer(daemonSide.Release(), 443));
        viewers.push_back(std::move(viewer));
    }
    EXPECT_EQ(servman.GetServerCount(), 3u);
    servman.StopAllActiveTcpSessions();
    for (auto& v : viewers) {
        EXPECT_TRUE(SeesEndOfStream(v.Get(), 10000ms));
    }
    EXPECT_TRUE(WaitUntil([&] { return servman.GetServerCount() == 0; }, 10000ms));
    EXPECT_EQ(servman.GetActiveSessionCount(), 0);
}

TEST_F(ServmanTest, StopAllWithoutServersOnlyLogs) {
    Servman servman;
    LogCapture log;
    servman.StopAllActiveTcpSessions();
    EXPECT_TRUE(log.Contains("Stopping all tcpServer sessions"));
    EXPECT_EQ(servman.GetServerCount(), 0u);
}

TEST_F(ServmanTest, DestructionWithOpenSessionsIsPrompt) {
    auto servman = std::make_unique<Servman>();
    ASSERT_TRUE(servman->Start());
    std::vector<UniqueFd> viewers;
    for (int i = 0; i < 4; ++i) {
        auto [viewer, daemonSide] = ConnectedLoopbackPair();
        ASSERT_TRUE(servman->SpawnTcpServer(daemonSide.Release(), 443));
        viewers.push_back(std::move(viewer));
    }
    ASSERT_GT(servman->SpawnTcpServer(), 0);
    std::this_thread::sleep_for(200ms);

    const auto start = std::chrono::steady_clock::now();
    servman.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    for (auto& v : viewers) {
        EXPECT_TRUE(SeesEndOfStream(v.Get(), 5000ms));
    }
}

// At the cap a newcomer is admitted by closing the least advanced waiting
// connection: silent ones, oldest first, never the one that passed its
// Hello; one log line for the whole burst.
TEST_F(ServmanTest, AtTheCapTheLeastAdvancedWaitingConnectionMakesRoom) {
    Servman servman;
    LogCapture log;
    auto spawn = [&] {
        auto [viewer, daemonSide] = ConnectedLoopbackPair();
        EXPECT_TRUE(servman.SpawnTcpServer(daemonSide.Release(), 443));
        return std::move(viewer);
    };
    UniqueFd talker = spawn();
    ASSERT_TRUE(PassHello(talker.Get()));
    std::vector<UniqueFd> silent;
    for (size_t i = 1; i < Servman::kMaxUnauthenticated; ++i) silent.push_back(spawn());
    ASSERT_EQ(servman.CountUnauthenticated(), Servman::kMaxUnauthenticated);

    // Twice as many newcomers as places: each closes the oldest silent one.
    std::vector<UniqueFd> newcomers;
    for (size_t i = 0; i < 2 * Servman::kMaxUnauthenticated; ++i) {
        newcomers.push_back(spawn());
        EXPECT_EQ(servman.CountUnauthenticated(), Servman::kMaxUnauthenticated) << i;
    }
    for (auto& fd : silent) EXPECT_TRUE(SeesEndOfStream(fd.Get(), 10000ms));
    const size_t keptNewcomers = Servman::kMaxUnauthenticated - 1;
    for (size_t i = 0; i < newcomers.size(); ++i) {
        const bool kept = i >= newcomers.size() - keptNewcomers;
        EXPECT_EQ(kept ? !ClosedNow(newcomers[i].Get()) : SeesEndOfStream(newcomers[i].Get(), 10000ms), true) << i;
    }
    EXPECT_FALSE(ClosedNow(talker.Get()));
    size_t lines = 0;
    for (const auto& m : log.Messages()) {
        lines += m.find("the least advanced one is closed for each new connection") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
}

// With every direct port held by a waiting viewer, discovery still gets a
// port: the oldest silent direct connection gives up its own; the one that
// passed its Hello keeps its port.
TEST_F(ServmanTest, WithEveryDirectPortHeldTheLeastAdvancedGivesUpItsPort) {
    Servman servman;
    std::vector<UniqueFd> viewers;
    for (uint16_t port = Servman::kFirstDirectPort; port <= Servman::kLastDirectPort; ++port) {
        ASSERT_EQ(servman.SpawnTcpServer(), port);
        viewers.push_back(ConnectLoopback(port));
        ASSERT_TRUE(viewers.back().Valid());
        // Accepted: the server no longer listens there.
        ASSERT_TRUE(WaitUntil([&] { return ListenLikeAServer(port).Valid(); }, 10000ms)) << port;
    }
    ASSERT_TRUE(PassHello(viewers[0].Get()));
    EXPECT_EQ(servman.SpawnTcpServer(), Servman::kFirstDirectPort + 1);
    EXPECT_TRUE(SeesEndOfStream(viewers[1].Get(), 10000ms));
    EXPECT_FALSE(ClosedNow(viewers[0].Get()));
    // The new port's listener is younger than the silent connections.
    EXPECT_EQ(servman.SpawnTcpServer(), Servman::kFirstDirectPort + 2);
    EXPECT_TRUE(SeesEndOfStream(viewers[2].Get(), 10000ms));
}

}  // namespace
