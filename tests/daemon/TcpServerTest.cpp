#include "daemon/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comserver/IComServerFactory.h"
#include "daemon/SessionEndReporter.h"
#include "session/codec/PacketDecoder.h"
#include "session/handshake/ServerIdentity.h"
#include "session/SessionsMap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestServerIdentity.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ViewerFrames.h"

namespace {

using namespace std::chrono_literals;

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// What arrives within `limit`, up to `wanted` bytes or the end of stream.
std::vector<uint8_t> ReadFor(int fd, std::chrono::milliseconds limit, size_t wanted = SIZE_MAX) {
    std::vector<uint8_t> r;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (r.size() < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        uint8_t buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        r.insert(r.end(), buf, buf + n);
    }
    return r;
}

size_t CountLines(const LogCapture& log, const std::string& part) {
    size_t n = 0;
    for (const auto& line : log.Messages()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Records the session-end requests a server makes.
class RecordingComServerFactory : public IComServerFactory {
public:
    struct RecordedRequest : IComServer {
        explicit RecordedRequest(RecordingComServerFactory& owner) : m_owner(owner) {}
        bool Connect(std::string& /*reply*/) override {
            ++m_owner.connects;
            return true;
        }
        void PrepareRequest() override {}
        void AddParameter(std::string_view, std::string_view) override {}
        void AddRawParameter(std::string_view text) override { m_owner.bodies.emplace_back(text); }
        bool InitConnection() override { return true; }
        bool Request(const std::vector<std::string>&, HttpReply&) override { return true; }
        bool Request(const std::string&, const std::string&, HttpReply&) override { return true; }
        RecordingComServerFactory& m_owner;
    };

    std::unique_ptr<IComServer> Create(bool useAuthentication, const std::atomic<bool>* /*keepRunning*/,
                                       InstallType /*installType*/, ComServerOperation operation,
                                       bool /*useLocalEnv*/, const std::string& /*pin*/,
                                       const std::string& /*startControlUrl*/) override {
        operations.push_back(operation);
        authenticated = authenticated && useAuthentication;
        return std::make_unique<RecordedRequest>(*this);
    }

    std::vector<ComServerOperation> operations;
    std::vector<std::string> bodies;
    bool authenticated = true;
    int connects = 0;
};

class TcpServerTest : public ::testing::Test {
protected:
    TestServerIdentity m_identity;

    std::unique_ptr<TcpServer> Relayed(UniqueFd daemonSide) {
        auto server = std::make_unique<TcpServer>(daemonSide.Release(), 443, sessions, [] { return 0; });
        EXPECT_TRUE(server->Start());
        return server;
    }

    SessionsMap sessions;
};

TEST(TcpServerPacingTest, ChunkTakesItsShareOfTheRate) {
    struct Case {
        size_t size;
        uint32_t rate;
        uint64_t elapsedNs;
        uint64_t expectedNs;
    };
    const std::vector<Case> cases = {
        {4096, 4096, 0, 1'020'000'000},             // a full second left, stretched by 2 %
        {4096, 4096, 500'000'000, 510'000'000},     // the wait for the chunk counts
        {4096, 4096, 1'000'000'000, 0},             // already slow enough
        {4096, 4096, 3'000'000'000, 0},             // no debt carried over
        {4096, 0, 0, 0},                            // rate 0: no cap
        {4096, 786432, 0, 5'312'499},               // 768 kB/s: 5.2 ms per chunk, +2 %
        {4096, 1, 0, 4'177'920'000'000},            // tiny rates do not overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TcpServer::PacingDelayNs(c.size, c.rate, c.elapsedNs), c.expectedNs)
            << c.size << " bytes at " << c.rate << " B/s after " << c.elapsedNs << " ns";
    }
}

TEST_F(TcpServerTest, DirectServerListensBeforeStartReturnsAndServesTheViewer) {
    const uint16_t port = FreeTcpPort();
    TcpServer server(port, sessions, [] { return 0; });
    ASSERT_TRUE(server.Start());
    UniqueFd viewer = ConnectLoopback(port);
    ASSERT_TRUE(viewer.Valid()) << "the port must accept as soon as it is announced";

    ASSERT_TRUE(WaitUntil([] {
        const auto names = ThreadNamesOfThisProcess();
        return names.count("VLMd-TCPserver") && names.count("VLMd-SckWriter");
    }, 10000ms));

    server.GetSession().SendPacket(0x65, "hello viewer");
    auto got = ReadFor(viewer.Get(), 10000ms, 4 + 40 + 12);
    auto packets = TakeViewerPackets(got);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, 0x65u);
    EXPECT_EQ(packets[0].Text(), "hello viewer");

    // The port serves one viewer only.
    EXPECT_FALSE(ConnectLoopback(port).Valid());
}

TEST_F(TcpServerTest, AcceptTimesOutAfterFiveSecondsAndFreesThePort) {
    const uint16_t port = FreeTcpPort();
    LogCapture log;
    {
        TcpServer server(port, sessions, [] { return 0; });
        ASSERT_TRUE(server.Start());
        std::this_thread::sleep_for(4000ms);
        EXPECT_TRUE(server.IsRunning()) << "still waiting before 5 s";
        ASSERT_TRUE(WaitUntil([&] { return !server.IsRunning(); }, 10000ms));
        EXPECT_TRUE(log.Contains("Waiting for TCP connection timeout."));
    }
    TcpServer again(port, sessions, [] { return 0; });
    EXPECT_TRUE(again.Start()) << "the port is free for the next request";
}

TEST_F(TcpServerTest, DirectServerRefusesToStartWithoutCredentialsOrPort) {
    const uint16_t port = FreeTcpPort();
    {
        ServerIdentity::GetInstance().SetServerPassword("");
        LogCapture log;
        TcpServer server(port, sessions, [] { return 0; });
        EXPECT_FALSE(server.Start());
        EXPECT_TRUE(log.Contains("Failed to read daemon config data."));
        ServerIdentity::GetInstance().SetServerPassword("test-password");
    }
    UniqueFd holder = ListenOn(port, INADDR_ANY);
    ASSERT_TRUE(holder.Valid()) << "a refused server leaves its port free";
    LogCapture log;
    TcpServer server(port, sessions, [] { return 0; });
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(log.Contains("TCP socket bind failed at port " + std::to_string(port) + "."));
}

TEST_F(TcpServerTest, ZeroLengthFrameIsSkippedAndNextFrameReadWhole) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    LogCapture log;
    auto server = Relayed(std::move(daemonSide));
    std::vector<uint8_t> bytes = {0, 0, 0, 0};
    const auto hello = ViewerFrame(EncodeViewerPacket(PT_HELLO, 0, std::string_view("HELLO")));
    bytes.insert(bytes.end(), hello.begin(), hello.end());
    SendAll(viewer.Get(), bytes);

    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Received HELLO..."); }, 10000ms));
    for (const auto& line : log.Messages()) {
        EXPECT_EQ(line.find("Unknown packet received"), std::string::npos) << line;
    }
    EXPECT_TRUE(server->IsRunning());
}

// Before ClientReady a frame may hold 64 KiB; a longer length word ends the
// connection at once, without waiting for (or making room for) its body.
TEST_F(TcpServerTest, FrameAboveTheCapClosesTheConnection) {
    for (const uint32_t tooLong : {TcpServer::kMaxPreAuthFrameLength + 1, TcpServer::kMaxFrameLength + 1}) {
        SCOPED_TRACE(tooLong);
        auto [viewer, daemonSide] = ConnectedLoopbackPair();
        auto server = Relayed(std::move(daemonSide));
        SendAll(viewer.Get(), {static_cast<uint8_t>(tooLong >> 24), static_cast<uint8_t>(tooLong >> 16),
                               static_cast<uint8_t>(tooLong >> 8), static_cast<uint8_t>(tooLong)});
        EXPECT_TRUE(SeesEndOfStream(viewer.Get(), 10000ms));
        EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }, 10000ms));
    }
}

// Refused packets before authentication: the 16th ends the connection, and
// only the first few are logged, followed by one summary line.
TEST_F(TcpServerTest, SixteenRefusedPacketsBeforeAuthenticationCloseTheConnection) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    LogCapture log;
    auto server = Relayed(std::move(daemonSide));
    // Packets of a type other than the expected Hello are refused.
    const auto stray = ViewerFrame(EncodeViewerPacket(PT_KEEPALIVE, 0, std::string_view("x")));
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i + 1 < TcpServer::kMaxPreAuthRefusedPackets; ++i) {
        bytes.insert(bytes.end(), stray.begin(), stray.end());
    }
    SendAll(viewer.Get(), bytes);
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "Unknown packet received") > 0; }, 10000ms));
    EXPECT_FALSE(SeesEndOfStream(viewer.Get(), 300ms));
    EXPECT_TRUE(server->IsRunning());
    SendAll(viewer.Get(), stray);
    EXPECT_TRUE(SeesEndOfStream(viewer.Get(), 10000ms));
    ASSERT_TRUE(WaitUntil([&] { return !server->IsRunning(); }, 10000ms));
    EXPECT_TRUE(log.Contains("16 refused packets before authentication -> closing the connection."));
    EXPECT_EQ(CountLines(log, "Unknown packet received"), PacketDecoder::kLoggedRefusalLines);
    EXPECT_TRUE(log.Contains("8 more lines about refused packets were not logged for this connection."));
}

// Replies and image frames are small writes: the viewer socket must not
// hold them back until the previous one is acknowledged.
TEST_F(TcpServerTest, ViewerSocketSendsWithoutDelay) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    const int fd = daemonSide.Get();
    auto server = Relayed(std::move(daemonSide));
    EXPECT_TRUE(WaitUntil([&] {
        int on = 0;
        socklen_t len = sizeof(on);
        return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
    }, 10000ms));
}

// A viewer that vanishes or stops reading must make its socket fail within
// minutes, and bulk data must wait in the queue, not in the kernel.
TEST_F(TcpServerTest, ViewerSocketGivesUpOnASilentViewer) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    const int fd = daemonSide.Get();
    auto server = Relayed(std::move(daemonSide));
    struct Option {
        int level;
        int name;
        int value;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, 60},
        {IPPROTO_TCP, TCP_KEEPINTVL, 10},
        {IPPROTO_TCP, TCP_KEEPCNT, 6},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, 120000},
        {IPPROTO_TCP, TCP_NOTSENT_LOWAT, TcpServer::kNotSentLowWaterBytes},
    };
    for (const Option& o : options) {
        SCOPED_TRACE(o.name);
        EXPECT_TRUE(WaitUntil([&] {
            int value = 0;
            socklen_t len = sizeof(value);
            return ::getsockopt(fd, o.level, o.name, &value, &len) == 0 && value == o.value;
        }, 10000ms));
    }
}

TEST_F(TcpServerTest, RelayedConnectionCarriesPacketsBothWaysInOrder) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    auto server = Relayed(std::move(daemonSide));
    const int viewerFd = viewer.Get();  // clang lambdas cannot capture a structured binding
    for (int i = 0; i < 50; ++i) {
        server->GetSession().SendPacket(0x65, std::string(static_cast<size_t>(100 + i * 97), 'a' + i % 26));
    }
    std::vector<ViewerPacket> packets;
    std::vector<uint8_t> stream;
    ASSERT_TRUE(WaitUntil([&] {
        auto got = ReadFor(viewerFd, 100ms);
        stream.insert(stream.end(), got.begin(), got.end());
        for (auto& p : TakeViewerPackets(stream)) {
            packets.push_back(std::move(p));
        }
        return packets.size() == 50;
    }, 5000ms));
    for (uint32_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, i);
        EXPECT_EQ(packets[i].payload.size(), 100u + i * 97);
    }
}

TEST_F(TcpServerTest, ViewerHangingUpEndsTheReader) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    auto server = Relayed(std::move(daemonSide));
    viewer.Reset();
    EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }, 10000ms));
}

TEST_F(TcpServerTest, StopEndsTheSessionAndDestructionIsPrompt) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    auto server = Relayed(std::move(daemonSide));
    server->SetMaxRate(1);  // the writer would sleep for hours per chunk
    server->GetSession().SendPacket(0x65, std::string(5000, 'z'));
    ASSERT_FALSE(ReadFor(viewer.Get(), 5000ms, 1).empty());

    server->StopListenerAndWriter();
    EXPECT_TRUE(SeesEndOfStream(viewer.Get(), 10000ms));
    EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }, 10000ms));

    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a pacing writer must not hold up the stop";
}

// Queues more for the viewer than the reader lets wait, beyond what the
// socket buffers can take, and sends a Hello behind it.
void FillBeyondTheReaderMark(TcpServer& server, int viewerFd) {
    server.SetMaxRate(0);
    server.GetSession().SetCompressionLevel(0);  // the bytes go out as they are
    const std::string block(4u * 1024 * 1024, 'q');
    for (size_t queued = 0; queued <= TcpServer::kReaderHighWaterBytes + 8 * block.size(); queued += block.size()) {
        server.GetSession().SendPacket(0x65, block);
    }
    SendAll(viewerFd, ViewerFrame(EncodeViewerPacket(PT_HELLO, 0, std::string_view("HELLO"))));
}

// A viewer that asks and does not read: the reader takes no packet while
// the send queue is above its mark, and goes on once the viewer reads.
TEST_F(TcpServerTest, ReaderWaitsWhileTheViewerHasTooMuchToReceive) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    LogCapture log;
    auto server = Relayed(std::move(daemonSide));
    const int viewerFd = viewer.Get();
    FillBeyondTheReaderMark(*server, viewerFd);
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "reading from it paused") > 0; }, 10000ms));
    EXPECT_FALSE(log.Contains("Received HELLO..."));
    EXPECT_TRUE(server->IsRunning());

    size_t received = 0;
    ASSERT_TRUE(WaitUntil([&] {
        received += ReadFor(viewerFd, 50ms).size();
        return log.Contains("Received HELLO...");
    }, 30000ms));
    EXPECT_GT(received, TcpServer::kReaderHighWaterBytes - 8u * 1024 * 1024);
    EXPECT_TRUE(log.Contains("Reading from the viewer resumed."));
}

TEST_F(TcpServerTest, StopEndsTheReadersWaitForTheViewer) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    LogCapture log;
    auto server = Relayed(std::move(daemonSide));
    FillBeyondTheReaderMark(*server, viewer.Get());
    ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "reading from it paused") > 0; }, 10000ms));

    server->StopListenerAndWriter();
    EXPECT_TRUE(WaitUntil([&] { return !server->IsRunning(); }, 10000ms));
    server.reset();
    EXPECT_FALSE(log.Contains("Received HELLO..."));
}

TEST_F(TcpServerTest, DestroyingALiveIdleSessionIsPrompt) {
    auto [viewer, daemonSide] = ConnectedLoopbackPair();
    auto server = Relayed(std::move(daemonSide));
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(SeesEndOfStream(viewer.Get(), 5000ms));
}

// Only a viewer that answered the challenge has a session to report; a
// connection that never got that far costs the ComServer nothing.
TEST_F(TcpServerTest, ConnectionThatNeverPassedAuthStage1ReportsNothing) {
    RecordingComServerFactory factory;
    SessionEndReporter reporter(&factory);
    {
        auto [viewer, daemonSide] = ConnectedLoopbackPair();
        TcpServer server(daemonSide.Release(), 443, sessions, [] { return 0; });
        server.SetSessionEndReporter(reporter);
        ASSERT_TRUE(server.Start());
        SendAll(viewer.Get(), std::vector<uint8_t>{0, 0, 0, 5, 1, 2, 3, 4, 5});
        viewer.Reset();
        ASSERT_TRUE(WaitUntil([&] { return !server.IsRunning(); }, 10000ms));
    }
    reporter.Stop();
    EXPECT_TRUE(factory.operations.empty());
    EXPECT_EQ(factory.connects, 0);
}

}  // namespace
