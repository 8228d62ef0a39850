// The tunnel record, and the tunnel handlers on a real Session where the
// configuration decides: the queries and a refused open.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/LittleEndian.h"
#include "config/ConfigManager.h"
#include "session/ChunkQueue.h"
#include "session/SendShare.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "session/tunnels/TcpTunnels.h"
#include "session/tunnels/TunnelDataRecord.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PacketRun.h"

namespace {

std::vector<uint8_t> Head(uint32_t signature, uint32_t idLength, uint32_t dataLength) {
    std::vector<uint8_t> r(16);
    StoreLe32(r.data(), signature);
    StoreLe32(r.data() + 4, 0xDEADBEEF);  // not examined
    StoreLe32(r.data() + 8, idLength);
    StoreLe32(r.data() + 12, dataLength);
    return r;
}

std::vector<uint8_t> With(std::vector<uint8_t> r, const std::string& tail) {
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

TEST(TunnelDataRecordTest, ParsesValidRecordsAndRefusesTheRest) {
    struct Case {
        std::vector<uint8_t> payload;
        std::string id;
        std::string data;
    };
    const std::string longId(1024, 'i');
    const Case cases[] = {
        {With(Head(kTunnelDataSignature, 1, 5), "A12345"), "A", "12345"},
        // The data are every byte behind the id; the length only has to fit.
        {With(Head(kTunnelDataSignature, 1, 2), "A12345"), "A", "12345"},
        {With(Head(kTunnelDataSignature, 1024, 0), longId), longId, ""},
        {With(Head(kTunnelDataSignature, 1, 6), "A12345"), "", ""},
        {With(Head(kTunnelDataSignature + 1, 1, 5), "A12345"), "", ""},
        {With(Head(kTunnelDataSignature, 1025, 0), longId + "i"), "", ""},
        // Lengths whose 32-bit sum wraps round.
        {With(Head(kTunnelDataSignature, 1, 0xFFFFFFF0u), "A12345"), "", ""},
        {With(Head(kTunnelDataSignature, 0xFFFFFFFFu, 2), "A12345"), "", ""},
        {std::vector<uint8_t>(15, 0), "", ""},
    };
    for (const auto& c : cases) {
        const TunnelData parsed = ParseTunnelData(c.payload);
        EXPECT_EQ(parsed.id, c.id);
        EXPECT_EQ(std::string(parsed.data.begin(), parsed.data.end()), c.id.empty() ? "" : c.data);
    }
    const auto built = BuildTunnelData("A", std::vector<uint8_t>{'x', 'y'});
    auto expected = With(Head(kTunnelDataSignature, 1, 2), "Axy");
    StoreLe32(expected.data() + 4, 0);
    EXPECT_EQ(built, expected);
}

class TunnelHandlersTest : public ::testing::Test {
protected:
    void SetUp() override { saved = ConfigManager::GetInstance().GetConfig(); }
    void TearDown() override { ConfigManager::GetInstance().GetConfig() = saved; }

    ConfigData saved;
    ChunkQueue queue;
    SessionsMap sessions;
    Session session{queue, sessions, [] { return 0; }};
};

TEST_F(TunnelHandlersTest, QueriesAnswerFromTheConfiguration) {
    ConfigData& config = ConfigManager::GetInstance().GetConfig();
    for (uint32_t on : {0u, 1u}) {
        config.tcpForwardingAllowed = on;
        config.rdpForwardingAllowed = on;
        const std::string word = on ? "true" : "false";
        EXPECT_EQ(RunPacket(session, PT_TCP_TUNNEL_QUERY, "<query>is_tcp_tunnel_allowed</query>", 0).reply,
                  "<is_tcp_tunnel_allowed>" + word + "</is_tcp_tunnel_allowed>");
        EXPECT_EQ(RunPacket(session, PT_TCP_TUNNEL_QUERY, "<query>is_rdp_tunnel_allowed</query>", 0).reply,
                  "<rdp_tunnel_allowed>" + word + "</rdp_tunnel_allowed>");
        EXPECT_EQ(RunPacket(session, PT_TCP_TUNNEL_QUERY, "<query>is_rdp_enabled</query>", 0).reply,
                  "<rdp_enabled>false</rdp_enabled>");
    }
    EXPECT_EQ(RunPacket(session, PT_TCP_TUNNEL_QUERY, "<query>other</query>", 0).reply, "");
    LogCapture log;
    EXPECT_EQ(RunPacket(session, PT_TCP_TUNNEL_QUERY, "<nothing/>", 0).reply, "");
    EXPECT_TRUE(log.Contains("Unknown TCP_TUNNEL_QUERY command"));
}

TEST_F(TunnelHandlersTest, OpenIsRefusedWhileForwardingIsOff) {
    ConfigManager::GetInstance().GetConfig().tcpForwardingAllowed = 0;
    LogCapture log;
    const auto out = RunPacket(session, PT_TCP_TUNNEL_OPEN,
                               "<remotehost>127.0.0.1</remotehost><remoteport>22</remoteport><magicid>A</magicid>",
                               0x1234);
    EXPECT_FALSE(out.result);
    EXPECT_EQ(session.GetTunnels().Count(), 0u);
    EXPECT_FALSE(log.Contains("Creating thread"));
    // The refusal went out as the close packet.
    EXPECT_GT(queue.QueuedBytes(), 0u);
}

// A remote side that streams without pause while nobody drains the viewer's
// queue: the tunnel stops reading at its share, so what the viewer's other
// packets queue behind stays small; once the queue drains, every byte
// arrives.
TEST_F(TunnelHandlersTest, StreamingTunnelHoldsAtItsShareOfTheSendQueue) {
    using namespace std::chrono_literals;
    ConfigManager::GetInstance().GetConfig().tcpForwardingAllowed = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(::listen(listener, 1), 0);

    constexpr size_t kStreamBytes = 8u * 1024u * 1024u;
    std::thread remote([&] {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Bytes that do not compress, as a real stream's would not.
        std::mt19937 random(7);
        std::vector<uint8_t> block(64 * 1024);
        for (size_t sent = 0; conn >= 0 && sent < kStreamBytes;) {
            for (auto& b : block) b = static_cast<uint8_t>(random());
            const ssize_t n = ::send(conn, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (conn >= 0) ::close(conn);
    });
    const std::string open = "<remotehost>127.0.0.1</remotehost><remoteport>" + std::to_string(ntohs(a.sin_port)) +
                             "</remoteport><magicid>A</magicid>";
    EXPECT_TRUE(RunPacket(session, PT_TCP_TUNNEL_OPEN, open, 0).result);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (queue.QueuedBytes() < SendShare::kDefaultMarkBytes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(queue.QueuedBytes(), SendShare::kDefaultMarkBytes);
    // The stream goes on at the remote side; the tunnel must not take it.
    std::this_thread::sleep_for(300ms);
    const size_t oneRead = TcpTunnelConnection::kReadSize + 256;
    EXPECT_LE(queue.QueuedBytes(), SendShare::kDefaultMarkBytes + oneRead);

    // Drained, the tunnel reads again until the stream has passed whole.
    uint64_t popped = 0;
    while (popped < kStreamBytes && std::chrono::steady_clock::now() < deadline + 30s) {
        if (queue.QueuedBytes() == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        popped += queue.Pop().size();
    }
    EXPECT_GE(popped, kStreamBytes);
    session.GetTunnels().StopAll();
    remote.join();
    ::close(listener);
}

}  // namespace
