// vlmdaemon under hostile input and under load, as a black box: attack
// connections made with raw sockets (directly after UDP discovery, or
// relayed by the gateway stand-in), legitimate viewers made with the test
// viewer, and the daemon's threads, descriptors, resident memory, CPU time
// and log size read from /proc and its log folder. Each hostile case is a
// row with the figure it must keep.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/UdpServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/DaemonBlackBox.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/ViewerFrames.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// An id of this suite's own, so that discovery by other suites' viewers on
// the same machine never finds this daemon.
constexpr char kUniqueId[] = "h-i-eu-l-o-ad";
constexpr char kServerId[] = "100200300";
constexpr char kServerPassword[] = "server-password";
constexpr uint32_t kHello = 0x80000001;
// What the daemon lets wait for authentication at once, and its threads per
// connection (reader and writer).
constexpr size_t kMaxUnauthenticated = 64;
constexpr size_t kThreadsPerConnection = 2;
// Its descriptors per connection: the socket, the session shell's wake-up,
// a direct port's listening socket until its viewer comes; a connection
// closed to make room keeps its socket until the guardian reaps it.
constexpr size_t kDescriptorsPerConnection = 4;

// What /proc tells about a process.
struct Figures {
    size_t threads = 0;
    size_t descriptors = 0;
    size_t residentKb = 0;
    double cpuSeconds = 0;
};

Figures Measure(pid_t pid) {
    Figures f;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); ++it) ++f.threads;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); ++it) {
        ++f.descriptors;
    }
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) f.residentKb = std::stoul(line.substr(6));
    }
    std::ifstream stat(proc / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    if (fields.size() > 12) {
        f.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return f;
}

// The last line of a closed connection's teardown.
constexpr char kServerDestroyed[] = "TCP server destruction ended.";

// The log lines a stretch of the log holds for connections: the lines the
// daemon writes on a clock of its own (the gateway wait's elapsed time, the
// periodic ComServer work) grow with how long a row takes, not with what
// the hostile peers send, so they are left out.
uintmax_t ConnectionLogBytes(const std::string& text) {
    static const char* const kTimed[] = {"] (INFO) - Elapsed time: ", "] (INFO) - In waiting: ", "[SetupCurlBase]",
                                         "[ComServerUpdateIp]", "[PeriodicTask]"};
    uintmax_t total = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + at, end - at);
        bool timed = false;
        for (const char* t : kTimed) timed = timed || line.find(t) != std::string_view::npos;
        total += timed ? 0 : line.size();
        at = end;
    }
    return total;
}

// Peak figures of a process, sampled every 20 ms while it lives.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid) : m_thread([this, pid] {
        while (!m_stop) {
            const Figures f = Measure(pid);
            {
                std::lock_guard lock(m_mutex);
                m_peak.threads = std::max(m_peak.threads, f.threads);
                m_peak.descriptors = std::max(m_peak.descriptors, f.descriptors);
                m_peak.residentKb = std::max(m_peak.residentKb, f.residentKb);
            }
            std::this_thread::sleep_for(20ms);
        }
    }) {}
    ~PeakSampler() {
        m_stop = true;
        m_thread.join();
    }
    Figures Peak() {
        std::lock_guard lock(m_mutex);
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    Figures m_peak;
    std::thread m_thread;
};

UniqueFd UdpSocket() {
    return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void SendDatagram(int fd, uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

std::string DiscoveryQuery(const std::string& hash) {
    return "<query><cmd>tcp_p2p_discovery</cmd><shuid>" + hash + "</shuid></query>";
}

// Discovery as a viewer does it, asking again every 200 ms (a datagram may
// be lost in a flood): the direct port, or 0 after `limit`.
int DiscoverWithRetries(const std::string& uniqueId, std::chrono::milliseconds limit) {
    UniqueFd fd = UdpSocket();
    const std::string hash = UdpServer::ServerHash(uniqueId);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (uint16_t i = 0; i < UdpServer::kPortCount; ++i) {
            SendDatagram(fd.Get(), static_cast<uint16_t>(UdpServer::kFirstPort + i), DiscoveryQuery(hash));
        }
        pollfd p{fd.Get(), POLLIN, 0};
        char b[4096];
        while (::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::recv(fd.Get(), b, sizeof(b), 0);
            const std::string answer(b, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            const auto at = answer.find("<port>");
            if (answer.find(hash) != std::string::npos && at != std::string::npos) {
                return std::atoi(answer.c_str() + at + 6);
            }
        }
    }
    return 0;
}

// Datagrams the kernel dropped for the UDP socket on `port` of this network
// namespace (its receive buffer was full).
uint64_t UdpDrops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char local[32];
    std::snprintf(local, sizeof(local), ":%04X ", port);
    while (std::getline(in, line)) {
        if (line.find(local) == std::string::npos || line.find(local) > 30) continue;
        std::istringstream fields(line);
        std::string last;
        for (std::string w; fields >> w;) last = w;
        return std::strtoull(last.c_str(), nullptr, 10);
    }
    return 0;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> LengthWord(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

// A Hello packet whose payload is `original` deflated, declaring
// `declaredSize` as its original size.
std::vector<uint8_t> CompressedHello(const std::vector<uint8_t>& original, uint32_t declaredSize, uint32_t sequence) {
    uLongf size = compressBound(original.size());
    std::vector<uint8_t> body(size);
    compress2(body.data(), &size, original.data(), original.size(), 9);
    body.resize(size);
    auto packet = EncodeViewerPacket(kHello, sequence, body);
    ViewerPutLe32(&packet[8], declaredSize);
    ViewerPutLe32(&packet[16], kViewerFlagCompressed);
    ViewerPutLe32(&packet[36], 0);
    ViewerPutLe32(&packet[36], ViewerChecksum(std::span<const uint8_t>(packet.data(), kViewerHeaderSize)));
    return ViewerFrame(packet);
}

// True when something (a reply frame) arrives within `limit`.
// True when the peer has closed the connection by now, without waiting.
bool ClosedNow(int fd) {
    char b[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

bool SeesData(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    uint8_t b[64];
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::recv(fd, b, sizeof(b), MSG_PEEK) > 0;
}

class HostileInputBlackBoxTest : public DaemonBlackBoxTest {
protected:
    void SetUp() override {
        m_expectCleanExit = false;
        SetUpWorld(kUniqueId, "hostile", kServerId, kServerPassword);
        if (HasFatalFailure()) return;
        m_comServer->SetReply("verifyserver.php", VerifyReply(std::to_string(m_gateway->Port())));
    }

    static std::string VerifyReply(const std::string& port, const std::string& altPort = "0") {
        return std::string("<serverid>") + kServerId +
               "</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>" + port +
               "</gatewaytcpport><gatewaytcpaltport>" + altPort +
               "</gatewaytcpaltport><serverpasswd>" + kServerPassword + "</serverpasswd>";
    }

    void StartDaemon(bool waitForGateway = true) {
        LaunchDaemon({}, waitForGateway);
        if (HasFatalFailure() || !waitForGateway) return;
        ASSERT_TRUE(WaitUntil([&] { return DirectPort() > 0; }, 20000ms)) << Logs();
    }

    // A direct port from UDP discovery (the daemon listens on it for 5 s),
    // or 0 when the daemon gives none.
    int DirectPort() {
        const auto r = RunProgram(VLM_PYTHON,
                                  {VLM_SUPPORT_DIR "/viewer.py", "discover", "--unique-id", kUniqueId, "--timeout", "1"},
                                  m_dir.Str());
        const auto at = r.out.find("discover: port ");
        return r.exitCode == 0 && at != std::string::npos ? std::atoi(r.out.c_str() + at + 15) : 0;
    }

    UniqueFd DirectConnection() {
        const int port = DirectPort();
        return port > 0 ? ConnectLoopback(static_cast<uint16_t>(port)) : UniqueFd();
    }

    // A connection the gateway stand-in relays to the daemon's waiting
    // gateway connection, `first` its first bytes (the stand-in waits a
    // moment for a viewer's first bytes; a zero length word is a frame the
    // daemon skips); the daemon then announces a fresh connection.
    UniqueFd RelayedConnection(const std::vector<uint8_t>& first = {0, 0, 0, 0}) {
        const std::string waiting = "SENT " + std::to_string(m_gatewayConnection) + " 200 WAIT";
        if (!WaitUntil([&] { return m_gateway->Count(waiting) > 0; }, 20000ms)) return UniqueFd();
        UniqueFd fd = ConnectLoopback(m_gateway->ViewerPort());
        if (fd.Valid() && !first.empty()) SendAll(fd.Get(), first);
        if (m_gateway->WaitForEvent("VIEWER " + std::to_string(m_gatewayConnection), 5s).empty()) return UniqueFd();
        ++m_gatewayConnection;
        return fd;
    }

    // One legitimate viewer through the whole handshake and a KeepAlive.
    ProgramResult Viewer(bool relayed) {
        std::vector<std::string> args{VLM_SUPPORT_DIR "/viewer.py", "connect", "--server-password", kServerPassword,
                                      "--answer-mode", "2", "--aes", "--ecdh", "--keepalives", "1", "--timeout", "10"};
        if (relayed) {
            const std::string waiting = "SENT " + std::to_string(m_gatewayConnection) + " 200 WAIT";
            if (!WaitUntil([&] { return m_gateway->Count(waiting) > 0; }, 20000ms)) return {-1, "no waiting gateway", ""};
            args.insert(args.end(), {"--port", std::to_string(m_gateway->ViewerPort())});
        } else {
            args.insert(args.end(), {"--unique-id", kUniqueId});
        }
        auto r = RunProgram(VLM_PYTHON, args, m_dir.Str());
        if (relayed && !m_gateway->WaitForEvent("VIEWER " + std::to_string(m_gatewayConnection), 5s).empty()) {
            ++m_gatewayConnection;
        }
        return r;
    }

    // Session-end reports that reached the ComServer (with credentials; the
    // challenge request before each is not counted), or that reached it at
    // all when `anyRequest`.
    size_t SessionEndRequests(bool anyRequest = false) const {
        size_t n = 0;
        for (const auto& r : m_comServer->Requests()) {
            n += r.path.find("sessionend") != std::string::npos && (anyRequest || r.auth == "ok") ? 1 : 0;
        }
        return n;
    }

    int m_gatewayConnection = 1;
};

// Malformed input before authentication costs the daemon bounded memory,
// CPU and log, while a legitimate viewer passes its handshake meanwhile.
TEST_F(HostileInputBlackBoxTest, MalformedInputBeforeAuthenticationIsBounded) {
    StartDaemon();
    // The start-up's own lines are done.
    ASSERT_TRUE(WaitUntil([&] { return Logs().find("Next IP update scheduled") != std::string::npos; }, 20000ms));
    const pid_t pid = m_daemon->Pid();
    // 64 MiB of zeros deflate to just under 64 KiB: a frame the daemon
    // takes, declaring an original size it must not inflate.
    const auto bomb = CompressedHello(std::vector<uint8_t>(64u << 20, 0), 64u << 20, 0);
    ASSERT_LT(bomb.size(), 64u * 1024);

    struct Row {
        const char* name;
        int connections;
        // What each attack connection sends.
        std::function<std::vector<uint8_t>()> bytes;
        // The figures it must keep (growth over the row).
        size_t maxResidentGrowthKb;
        double maxCpuSeconds;
        // Each connection logs its life (about 2 kB at debug level).
        uintmax_t maxLogPerConnection;
    };
    const std::vector<Row> rows = {
        // Before: each reserved 64 MiB at once (55 held 3.7 GB).
        {"64 MiB length word with one body byte", 16,
         [] {
             auto b = LengthWord(64u << 20);
             b.push_back(0);
             return b;
         },
         16 * 1024, 2.0, 4 * 1024},
        // Before: 64 MiB inflated and 0.28 s of CPU per packet.
        // A refused packet leaves the sequence where it was, so the same
        // frame is refused 16 times and ends the connection.
        {"compressed Hello declaring 64 MiB", 2,
         [&] {
             std::vector<uint8_t> all;
             for (int i = 0; i < 16; ++i) all.insert(all.end(), bomb.begin(), bomb.end());
             return all;
         },
         16 * 1024, 1.5, 4 * 1024},
        // Before: 168 MB of invalid Hellos wrote 1.1 GB of log.
        {"invalid Hellos in a loop", 10,
         [] {
             std::vector<uint8_t> b;
             for (uint32_t seq = 0; seq < 40; ++seq) {
                 auto f = ViewerFrame(EncodeViewerPacket(kHello, seq, std::string_view("<NOT-A-GREETING/>")));
                 b.insert(b.end(), f.begin(), f.end());
             }
             return b;
         },
         16 * 1024, 2.0, 8 * 1024},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Figures before = Measure(pid);
        const size_t logBefore = Logs().size();
        std::vector<UniqueFd> attack;
        for (int i = 0; i < row.connections; ++i) {
            attack.push_back(RelayedConnection(row.bytes()));
            ASSERT_TRUE(attack.back().Valid());
        }
        // Every attack connection is closed by the daemon: at once for a
        // length word above the cap, after 16 refused packets otherwise.
        for (auto& fd : attack) EXPECT_TRUE(SeesEndOfStream(fd.Get(), 10000ms));
        // The guardian destroys the closed servers at its next pass: those
        // lines belong to this row, not to whichever row runs then.
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::string text = Logs().substr(logBefore);
                int ended = 0;
                for (size_t at = text.find(kServerDestroyed); at != std::string::npos;
                     at = text.find(kServerDestroyed, at + 1)) {
                    ++ended;
                }
                return ended >= row.connections;
            },
            10000ms));
        const Figures after = Measure(pid);
        EXPECT_LT(after.residentKb, before.residentKb + row.maxResidentGrowthKb)
            << before.residentKb << " kB -> " << after.residentKb << " kB";
        EXPECT_LT(after.cpuSeconds - before.cpuSeconds, row.maxCpuSeconds);
        EXPECT_LT(ConnectionLogBytes(Logs().substr(logBefore)), row.maxLogPerConnection * row.connections);
    }
    // A small compressed Hello, as viewers may send, is still answered.
    UniqueFd fd = RelayedConnection(CompressedHello(std::vector<uint8_t>{'<', 'H', 'E', 'L', 'L', 'O', '/', '>'}, 8, 0));
    ASSERT_TRUE(fd.Valid());
    EXPECT_TRUE(SeesData(fd.Get(), 10000ms));
    // Connections that announced a frame at the pre-authentication cap and
    // sent one byte of it stay open (until the deadline); a legitimate
    // viewer passes its handshake meanwhile.
    std::vector<UniqueFd> trickle;
    for (int i = 0; i < 8; ++i) {
        auto start = LengthWord(64u * 1024);
        start.push_back(0);
        trickle.push_back(RelayedConnection(start));
    }
    const auto r = Viewer(false);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("keepalive 1: ok"));
    // None of the garbage connections cost the ComServer a report.
    trickle.clear();
    EXPECT_TRUE(WaitUntil([&] { return SessionEndRequests() == 1; }, 10000ms));
    EXPECT_THAT(Logs(), HasSubstr("more lines about refused packets were not logged for this connection."));
}

// Silent connections, relayed and direct, are capped at 64 (each newcomer
// past the cap closes the oldest) and end at the 30-second handshake
// deadline; then legitimate viewers get in both ways, and threads and
// descriptors are back where they were.
TEST_F(HostileInputBlackBoxTest, SilentConnectionsAreCappedAndEndAtTheHandshakeDeadline) {
    StartDaemon();
    const pid_t pid = m_daemon->Pid();
    const Figures base = Measure(pid);
    const auto start = std::chrono::steady_clock::now();
    std::vector<UniqueFd> attack;
    // Every direct port: before, these locked direct viewers out for as
    // long as the attacker liked.
    for (int i = 0; i < 16; ++i) {
        // The start-up probe holds one port until its 5-second accept wait ends.
        UniqueFd fd;
        ASSERT_TRUE(WaitUntil([&] { return (fd = DirectConnection()).Valid(); }, 15000ms)) << i;
        attack.push_back(std::move(fd));
    }
    // With every port held, the oldest silent one makes room.
    EXPECT_GT(DirectPort(), 0);
    // 100 relayed ones: before, each held two threads for ever (500 held
    // 1006 threads).
    for (int i = 0; i < 100; ++i) {
        attack.push_back(RelayedConnection());
        ASSERT_TRUE(attack.back().Valid()) << i;
    }
    const Figures peak = Measure(pid);
    EXPECT_LE(peak.threads, base.threads + kThreadsPerConnection * kMaxUnauthenticated + 4)
        << base.threads << " -> " << peak.threads;
    std::vector<bool> closed(attack.size(), false);
    EXPECT_TRUE(WaitUntil([&] {
        size_t n = 0;
        for (size_t i = 0; i < attack.size(); ++i) n += (closed[i] = closed[i] || ClosedNow(attack[i].Get())) ? 1 : 0;
        return n >= attack.size() - kMaxUnauthenticated;
    }, 10000ms));
    EXPECT_THAT(Logs(), HasSubstr("-> the least advanced one is closed for each new connection"));

    // The deadline ends the rest.
    for (size_t i = 0; i < attack.size(); ++i) EXPECT_TRUE(closed[i] || SeesEndOfStream(attack[i].Get(), 40000ms)) << i;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
    EXPECT_THAT(Logs(), HasSubstr("No ClientReady within 30 s of the connection -> closing it."));
    const auto direct = Viewer(false);
    EXPECT_EQ(direct.exitCode, 0) << direct.out << direct.err;
    const auto relayed = Viewer(true);
    EXPECT_EQ(relayed.exitCode, 0) << relayed.out << relayed.err;
    // The background reporter keeps its few sender threads.
    EXPECT_TRUE(WaitUntil([&] { return Measure(pid).threads <= base.threads + 6; }, 10000ms))
        << base.threads << " -> " << Measure(pid).threads;
    EXPECT_TRUE(WaitUntil([&] { return Measure(pid).descriptors <= base.descriptors + 2; }, 10000ms))
        << base.descriptors << " -> " << Measure(pid).descriptors;
    // Only the two viewers that answered the challenge are reported.
    EXPECT_TRUE(WaitUntil([&] { return SessionEndRequests() >= 2; }, 10000ms));
    EXPECT_EQ(SessionEndRequests(), 2u);
}

// Floods before authentication never lock a technician out: in each row a
// legitimate viewer passes the whole handshake while the attack goes on
// (the stand-in keeps a flood up until the viewers are through), each reply
// within 5 s, and the daemon's threads, descriptors and memory stay within
// the figures above.
TEST_F(HostileInputBlackBoxTest, FloodsNeverLockALegitimateViewerOut) {
    StartDaemon();
    const pid_t pid = m_daemon->Pid();
    const Figures base = Measure(pid);
    const std::string hash = UdpServer::ServerHash(kUniqueId);

    // One legitimate viewer, relayed (the stand-in hands it the next waiting
    // gateway connection, in turn with the attackers) or direct (discovery,
    // asked again while datagrams may be lost); true when its handshake and
    // KeepAlive passed, each answer within 5 s.
    // A direct viewer connects at once after discovery, so the test viewer
    // asks itself, unless datagrams may be lost: then the test asks (again
    // and again) and hands the port over.
    enum Way { kRelayed, kDirect, kDirectAskedAgain };
    auto legitimate = [&](Way way) {
        const bool relayed = way == kRelayed;
        std::vector<std::string> args{VLM_SUPPORT_DIR "/viewer.py", "connect", "--server-password", kServerPassword,
                                      "--answer-mode", "2", "--aes", "--ecdh", "--keepalives", "1", "--timeout", "5"};
        if (way == kRelayed) {
            args.insert(args.end(), {"--port", std::to_string(m_gateway->ViewerPort())});
        } else if (way == kDirect) {
            args.insert(args.end(), {"--unique-id", kUniqueId});
        } else {
            const int direct = DiscoverWithRetries(kUniqueId, 5000ms);
            if (direct <= 0) {
                ADD_FAILURE() << "no discovery answer";
                return false;
            }
            args.insert(args.end(), {"--port", std::to_string(direct)});
        }
        const auto r = RunProgram(VLM_PYTHON, args, m_dir.Str());
        EXPECT_EQ(r.exitCode, 0) << (relayed ? "relayed: " : "direct: ") << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("keepalive 1: ok"));
        return r.exitCode == 0;
    };
    auto connected = [&] { return m_gateway->Count("CONNECTED "); };

    struct Row {
        const char* name;
        // Starts the attack; returns when it is under way (holding places).
        std::function<void()> start;
        // The legitimate viewers during it.
        std::vector<Way> viewers;
        // Ends the attack, or waits for its end.
        std::function<void()> finish;
        // Log bytes for the connections the row may write.
        uintmax_t maxLog;
    };
    std::vector<UniqueFd> held;
    std::atomic<bool> floodStop{false};
    std::atomic<uint64_t> datagrams{0};
    std::thread flooder;
    size_t floodStart = 0;
    size_t floodEnds = 0;
    // A flood the stand-in keeps up until told to stop, stopped once the
    // viewers are through and it has attached `atLeast` connections.
    auto startFlood = [&](const std::string& command, size_t underWay) {
        const size_t before = connected();
        m_gateway->Command(command);
        ASSERT_TRUE(WaitUntil([&] { return connected() >= before + underWay; }, 30000ms))
            << connected() - before << " attached";
        floodStart = before;
        floodEnds = m_gateway->Count("FLOOD ") + m_gateway->Count("HOLD ");
    };
    auto stopFlood = [&](const std::string& event, size_t atLeast) {
        EXPECT_EQ(m_gateway->Count("FLOOD ") + m_gateway->Count("HOLD "), floodEnds)
            << "the attack went on during the viewers";
        EXPECT_TRUE(WaitUntil([&] { return connected() >= floodStart + atLeast; }, 60000ms))
            << connected() - floodStart << " attached";
        m_gateway->Command("stop-attack");
        EXPECT_FALSE(m_gateway->WaitForEvent(event, 30s).empty());
    };
    const std::vector<Row> rows = {
        // Before: a relayed viewer during the attack was reset, the 64
        // places held by silent connections for their 30 s.
        {"500 silent relayed connections, as fast as the gateway attaches them",
         [&] { startFlood("flood 100000 0", 100); }, {kRelayed}, [&] { stopFlood("FLOOD", 500); }, 2u << 20},
        // Every direct port held by a connection that said Hello and then
        // nothing, 64 of them one after the other.
        {"64 direct connections that send a Hello and stall",
         [&] {
             const auto hello = ViewerFrame(EncodeViewerPacket(kHello, 0, std::string_view("<HELLO/>")));
             for (int i = 0; i < 64; ++i) {
                 const int port = DiscoverWithRetries(kUniqueId, 5000ms);
                 ASSERT_GT(port, 0) << i;
                 UniqueFd fd = ConnectLoopback(static_cast<uint16_t>(port));
                 ASSERT_TRUE(fd.Valid()) << i;
                 ASSERT_TRUE(SendAll(fd.Get(), hello));
                 ASSERT_TRUE(SeesData(fd.Get(), 5000ms)) << i;
                 held.push_back(std::move(fd));
             }
         },
         {kDirect},
         [&] {
             size_t open = 0;
             for (auto& fd : held) open += ClosedNow(fd.Get()) ? 0 : 1;
             EXPECT_GE(open, 14u) << "the stalled connections held the direct ports meanwhile";
             held.clear();
         },
         256u << 10},
        // Past the cap at once: every newcomer closes one.
        {"a stream of new silent relayed connections, 50 a second",
         [&] { startFlood("flood 100000 50", 80); }, {kRelayed}, [&] { stopFlood("FLOOD", 150); }, 1u << 20},
        {"64 silent relayed connections, each reopened as it closes",
         [&] { startFlood("hold 64 3600", 64); }, {kRelayed, kDirect}, [&] { stopFlood("HOLD", 64); }, 2u << 20},
        // Before: 160 MB of log for 1.59 million datagrams.
        {"refused discovery datagrams",
         [&] {
             const uint64_t dropsBefore = UdpDrops(UdpServer::kFirstPort);
             flooder = std::thread([&, dropsBefore] {
                 UniqueFd fd = UdpSocket();
                 const std::string query = DiscoveryQuery(std::string(64, '0'));
                 const auto start = std::chrono::steady_clock::now();
                 while (!floodStop || (datagrams < 300000 && std::chrono::steady_clock::now() - start < 3s)) {
                     SendDatagram(fd.Get(), UdpServer::kFirstPort, query);
                     ++datagrams;
                 }
                 datagrams -= std::min<uint64_t>(datagrams, UdpDrops(UdpServer::kFirstPort) - dropsBefore);
             });
             ASSERT_TRUE(WaitUntil([&] { return datagrams > 10000; }, 10000ms));
         },
         {kDirectAskedAgain},
         [&] {
             floodStop = true;
             flooder.join();
             // Each used to cost two lines (about 140 bytes).
             EXPECT_GT(datagrams.load(), 10000u) << "datagrams the daemon received";
         },
         64u << 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Figures before = Measure(pid);
        const size_t logBefore = Logs().size();
        PeakSampler sampler(pid);
        row.start();
        if (HasFatalFailure()) return;
        for (const Way way : row.viewers) legitimate(way);
        row.finish();
        const Figures peak = sampler.Peak();
        // Two threads per waiting connection; the legitimate session's, the
        // background reporter's few, and those of connections just closed to
        // make room that have not ended yet.
        EXPECT_LE(peak.threads, base.threads + kThreadsPerConnection * kMaxUnauthenticated + 32)
            << base.threads << " -> " << peak.threads;
        EXPECT_LE(peak.descriptors, base.descriptors + kDescriptorsPerConnection * kMaxUnauthenticated + 32)
            << base.descriptors << " -> " << peak.descriptors;
        // ThreadSanitizer keeps state for every thread that ever ran, so
        // there the figure measures the checker.
        // AddressSanitizer holds freed blocks in its quarantine (256 MiB by
        // default) and adds their shadow, so there the figure grows with how
        // much the daemon got through in the row, which a faster machine
        // makes more: the bound is wider by the whole quarantine.
        if (!kUnderThreadSanitizer) {
            const size_t boundKb = (kUnderAddressSanitizer ? 64u + 256u : 16u) * 1024;
            EXPECT_LT(peak.residentKb, before.residentKb + boundKb)
                << before.residentKb << " kB -> " << peak.residentKb;
        }
        EXPECT_LT(ConnectionLogBytes(Logs().substr(logBefore)), row.maxLog);
    }
}

// With a session-end report hanging at the ComServer, the ready count stays
// live (two ready viewers refuse a third) and a stop does not wait for it.
TEST_F(HostileInputBlackBoxTest, HangingSessionEndReportHoldsUpNeitherTheCountNorTheStop) {
    StartDaemon();
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& r : m_comServer->Requests()) if (r.path.find("updateip") != std::string::npos) return true;
        return false;
    }, 20000ms));
    m_comServer->SetStallSeconds(120);
    m_comServer->SetMode("stall");
    const auto first = Viewer(false);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_TRUE(WaitUntil([&] { return SessionEndRequests(true) >= 1; }, 10000ms));

    std::vector<std::unique_ptr<DaemonProcess>> holders;
    for (int i = 0; i < 2; ++i) {
        const fs::path dir = m_dir.Path() / ("holder" + std::to_string(i));
        fs::create_directories(dir);
        holders.push_back(std::make_unique<DaemonProcess>(
            VLM_PYTHON,
            std::vector<std::string>{VLM_SUPPORT_DIR "/viewer_load.py", "hold", "--unique-id", kUniqueId,
                                     "--server-password", kServerPassword},
            dir));
        ASSERT_TRUE(WaitUntil([&] { return holders.back()->Output().find("ready") != std::string::npos; }, 20000ms))
            << holders.back()->Output();
    }
    const auto third = Viewer(false);
    EXPECT_EQ(third.exitCode, 1);
    EXPECT_THAT(third.out, HasSubstr("TOO_MANY_SESSIONS"));

    // The report hangs for 120 s; the stop must not wait for it. Its own
    // grace is 2 s, and a loaded machine under a sanitizer needs some more.
    const auto stopStart = std::chrono::steady_clock::now();
    m_daemon->CloseInput();
    EXPECT_TRUE(m_daemon->Wait(20000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 20s);
    EXPECT_EQ(m_daemon->ExitCode(), 0);
    EXPECT_THAT(Logs(), HasSubstr("session-end reports not sent in time are dropped"));
    for (auto& h : holders) h->CloseInput();
}

// ComServer values that would leave the daemon unreachable or chatty: both
// gateway ports unusable is a failed verification, and the gateway link
// comes once a good reply does; an interval of 0 is taken as 60 s.
TEST_F(HostileInputBlackBoxTest, UnusableGatewayPortsAndIntervalBoundsFromTheComServer) {
    m_comServer->SetReply("verifyserver.php", VerifyReply("0", "70000"));
    m_comServer->SetReply("updateip.php", "<updated>1</updated><ip_update_interval>0</ip_update_interval>");
    StartDaemon(false);
    ASSERT_TRUE(WaitUntil([&] {
        return Logs().find("Verification reply gives no usable gateway port; verification failed") != std::string::npos;
    }, 20000ms)) << m_daemon->Output();
    m_comServer->SetReply("verifyserver.php", VerifyReply(std::to_string(m_gateway->Port())));
    EXPECT_FALSE(m_gateway->WaitForEvent("LINE 1 SOPEN " + std::string(kServerId), 30s).empty()) << Logs();
    ASSERT_TRUE(WaitUntil([&] {
        return Logs().find("ip_update_interval of 0 s is outside 60 .. 86400 s; using 60 s") != std::string::npos;
    }, 20000ms));
}

}  // namespace
