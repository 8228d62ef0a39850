#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/GatewayConnection.h"
#include "daemon/GatewayServer.h"
#include "tests/support/FakeServman.h"
#include "tests/support/LogCapture.h"
#include "tests/support/GatewayStandIn.h"

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// The announcement protocol on its own.

struct Step {
    std::string received;
    uint32_t action;
    std::string outLine;  // "SOPEN" stands for any SOPEN line
    uint32_t state;
};

void RunSteps(const std::vector<Step>& steps) {
    GatewayConnection c;
    c.SetServerId("srv7");
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string out;
        const auto& s = steps[i];
        EXPECT_EQ(c.Process(s.received, out), s.action) << "step " << i;
        if (s.outLine == "SOPEN") {
            EXPECT_EQ(out.rfind("SOPEN srv7 TCPsrv7", 0), 0u) << "step " << i << ": " << out;
        } else {
            EXPECT_EQ(out, s.outLine) << "step " << i;
        }
        EXPECT_EQ(c.GetState(), s.state) << "step " << i;
        EXPECT_EQ(c.GetAction(), s.action) << "step " << i;
    }
}

constexpr uint32_t kSend = GatewayConnection::kSendAndReceive;
constexpr uint32_t kWait = GatewayConnection::kWaitForLine;
constexpr uint32_t kGiveUp = GatewayConnection::kGiveUp;
constexpr uint32_t kHandOver = GatewayConnection::kHandOver;

}  // namespace

TEST(GatewayConnection, AnnouncesWaitsAndHandsOver) {
    RunSteps({
        {"", kSend, "PING\r\n", 1},
        {"200 OK\r\n", kSend, "SOPEN", 2},
        {"200 WAIT\r\n", kWait, "", 3},
        {"200 WAIT\r\n", kWait, "", 3},
        {"200 CONNECTED\r\n", kHandOver, "", 0},
        {"", kSend, "PING\r\n", 1},  // the next connection announces again
    });
}

TEST(GatewayConnection, WrongAnswers) {
    // Three wrong answers to PING are answered with PING, the fourth ends it.
    RunSteps({
        {"", kSend, "PING\r\n", 1},
        {"500 BUSY\r\n", kSend, "PING\r\n", 1},
        {"", kSend, "PING\r\n", 1},
        {"OK\r\n", kSend, "PING\r\n", 1},
        {"500 BUSY\r\n", kGiveUp, "", 1},
    });
    // "200 CONNECTED" is only a viewer while waiting; after SOPEN it is a
    // wrong answer that restarts the announcement. "200 OK" clears the count.
    RunSteps({
        {"", kSend, "PING\r\n", 1},
        {"500\r\n", kSend, "PING\r\n", 1},
        {"500\r\n", kSend, "PING\r\n", 1},
        {"200 OK\r\n", kSend, "SOPEN", 2},
        {"200 CONNECTED\r\n", kSend, "PING\r\n", 1},
        {"200 OK\r\n", kSend, "SOPEN", 2},
        {"200 WAIT\r\n", kWait, "", 3},
    });
    // While waiting, silence or an unknown line ends the connection.
    for (const char* line : {"", "500 GONE\r\n", "PING\r\n"}) {
        RunSteps({
            {"", kSend, "PING\r\n", 1},
            {"200 OK\r\n", kSend, "SOPEN", 2},
            {"200 WAIT\r\n", kWait, "", 3},
            {line, kGiveUp, "", 3},
        });
    }
}

TEST(GatewayConnection, SessionNameIsFreshForEachAnnouncement) {
    GatewayConnection c;
    c.SetServerId("abc");
    const std::regex sopen("SOPEN abc (TCPabc[0-9a-zA-Z]{32})\r\n");
    std::vector<std::string> names;
    for (int round = 0; round < 2; ++round) {
        std::string out;
        c.Process("", out);
        c.Process("200 OK\r\n", out);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, sopen)) << out;
        names.push_back(m[1]);
        c.Process("200 WAIT\r\n", out);
        c.Process("200 CONNECTED\r\n", out);
    }
    EXPECT_NE(names[0], names[1]);
}

TEST(GatewayConnection, ServerIdThatWouldBreakTheLinesIsNotAnnounced) {
    // The id comes from the ComServer: a blank or line break in it would
    // smuggle words or whole lines into the SOPEN announcement.
    // Each kind alone, so that a check for one never hides a missing other.
    for (const std::string& id : {std::string(""), std::string("a b"), std::string("srv\r\nSOPEN other TCPx"),
                                 std::string("a\tb"), std::string("a\x7f"), std::string("a\rb"), std::string("a\nb"),
                                 std::string("ab\r"), std::string("\nab"), std::string("a\x01b"),
                                 std::string("a\x1f"), std::string("a\0b", 3), std::string(" ab")}) {
        SCOPED_TRACE(WithoutControlCharacters(id));
        GatewayConnection c;
        c.SetServerId(id);
        std::string out = "stale";
        EXPECT_EQ(c.Process("", out), kGiveUp);
        EXPECT_TRUE(out.empty());
    }
    GatewayConnection ok;
    ok.SetServerId("srv-42_x");
    std::string out;
    EXPECT_EQ(ok.Process("", out), kSend);
    EXPECT_EQ(out, "PING\r\n");
}

TEST(GatewayConnection, SopenCarriesTheIdThatWasCheckedAtTheAnnouncement) {
    // A verification may set a new id at any time, also between PING and
    // the gateway's answer: SOPEN names the id the announcement checked and
    // built its session name from, never an unchecked newer one.
    for (const std::string& later : {std::string("evil\r\nSOPEN other TCPx"), std::string("a b"),
                                     std::string("a\nb"), std::string("srv-8")}) {
        SCOPED_TRACE(WithoutControlCharacters(later));
        GatewayConnection c;
        c.SetServerId("srv7");
        std::string out;
        ASSERT_EQ(c.Process("", out), kSend);
        c.SetServerId(later);
        ASSERT_EQ(c.Process("200 OK\r\n", out), kSend);
        EXPECT_TRUE(std::regex_match(out, std::regex("SOPEN srv7 TCPsrv7[0-9a-zA-Z]{32}\r\n"))) << out;
        // The next announcement checks the new id.
        c.Restart();
        const bool announceable = later == "srv-8";
        EXPECT_EQ(c.Process("", out), announceable ? kSend : kGiveUp);
    }
}

TEST(GatewayConnection, LogTextLosesControlCharacters) {
    EXPECT_EQ(WithoutControlCharacters("200 OK\r\n"), "200 OK");
    EXPECT_EQ(WithoutControlCharacters(std::string("a\x1b[2Jb\0c\x7f", 9)), "a[2Jbc");
    // Printable ASCII only, and at most 200 bytes of it.
    EXPECT_EQ(WithoutControlCharacters("caf\xc3\xa9"), "caf");
    EXPECT_EQ(WithoutControlCharacters(std::string(5000, 'x')), std::string(200, 'x') + "...");
    EXPECT_EQ(WithoutControlCharacters(std::string(200, 'x')), std::string(200, 'x'));
}

// ---------------------------------------------------------------------------
// The gateway server against the gateway stand-in.

namespace {

const GatewayTimings kFast{1000ms, 500ms, 1500ms};

uint16_t UnusedPort() {
    // A port that was free a moment ago and has no listener now.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Reads exactly n bytes or fails after the time-out.
std::string ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char b[256];
        const ssize_t got = ::recv(fd, b, std::min(sizeof(b), n - out.size()), MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        out.append(b, static_cast<size_t>(got));
    }
    return out;
}

bool WaitUntilStopped(const Server& s, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (s.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return !s.IsRunning();
}

// A gateway stand-in and a gateway server pointed at its main port.
struct Rig {
    explicit Rig(const std::vector<std::string>& args = {}, bool acceptHandOver = true) : gw(args) {
        servman.SetAcceptHandOver(acceptHandOver);
        server = std::make_unique<GatewayServer>(servman, kFast);
        if (gw.Started()) {
            server->SetParameters("127.0.0.1", "srv", gw.Port(), 0);
        }
    }
    // True once the first connection waits for a viewer.
    bool Waiting() { return !gw.WaitForEvent("SENT 1 200 WAIT").empty(); }

    GatewayStandIn gw;
    FakeServman servman;
    std::unique_ptr<GatewayServer> server;  // destroyed first
};

}  // namespace

// The main road: announce, keep-alives, a viewer whose first bytes arrive in
// the same segment as "200 CONNECTED", then a fresh announcement.
TEST(GatewayServer, HandsOverTheViewerWithItsFirstBytesAndAnnouncesAgain) {
    GatewayStandIn gw({"--wait-interval", "0.2"});
    ASSERT_TRUE(gw.Started());
    FakeServman servman;
    GatewayServer server(servman, kFast);
    server.SetParameters("127.0.0.1", "srv42", gw.Port(), 3377);

    EXPECT_EQ(gw.WaitForEvent("LINE 1 "), "LINE 1 PING");
    const std::string sopen = gw.WaitForEvent("LINE 1 ");
    EXPECT_TRUE(std::regex_match(sopen, std::regex("LINE 1 SOPEN srv42 TCPsrv42[0-9a-zA-Z]{32}"))) << sopen;
    ASSERT_FALSE(gw.WaitForEvent("SENT 1 200 WAIT").empty());
    ASSERT_FALSE(gw.WaitForEvent("SENT 1 200 WAIT").empty());
    ASSERT_FALSE(gw.WaitForEvent("SENT 1 200 WAIT").empty());

    const std::string frame("\x00\x00\x00\x04" "abcd", 8);
    gw.Command("connect 0000000461626364");
    const auto handOvers = servman.WaitForHandOvers(1);
    ASSERT_EQ(handOvers.size(), 1u);
    EXPECT_EQ(handOvers[0].port, gw.Port());
    EXPECT_EQ(ReadExactly(handOvers[0].socket, frame.size()), frame);

    // The handed socket is the live link to the viewer.
    ASSERT_EQ(::send(handOvers[0].socket, "xyz", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(gw.WaitForEvent("DATA 1"), "DATA 1 78797a");

    // A fresh connection announces itself with a new session name.
    EXPECT_EQ(gw.WaitForEvent("ACCEPT 2"), "ACCEPT 2 main");
    EXPECT_EQ(gw.WaitForEvent("LINE 2 "), "LINE 2 PING");
    const std::string sopen2 = gw.WaitForEvent("LINE 2 ");
    EXPECT_EQ(sopen2.rfind("LINE 2 SOPEN srv42 TCPsrv42", 0), 0u) << sopen2;
    EXPECT_NE(sopen.substr(7), sopen2.substr(7));
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(servman.Stops(), 0);
}

// A viewer that talks at once through the stand-in's viewer port: its first
// frame reaches the session side whole, and the link carries both ways.
TEST(GatewayServer, RelaysAViewerThatTalksAtOnce) {
    Rig r({"--viewer-port", "0"});
    ASSERT_TRUE(r.gw.Started());
    ASSERT_TRUE(r.Waiting());

    const int viewer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(r.gw.ViewerPort());
    ASSERT_EQ(::connect(viewer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const std::string frame("\x00\x00\x00\x05hello", 9);
    ASSERT_EQ(::send(viewer, frame.data(), frame.size(), MSG_NOSIGNAL), 9);

    const auto handOvers = r.servman.WaitForHandOvers(1);
    ASSERT_EQ(handOvers.size(), 1u);
    EXPECT_EQ(ReadExactly(handOvers[0].socket, frame.size()), frame);
    ASSERT_EQ(::send(handOvers[0].socket, "back", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(ReadExactly(viewer, 4), "back");
    ::close(viewer);
}

TEST(GatewayServer, WrongOrMissingAnswersEndTheConnection) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        size_t pings;
    } cases[] = {
        {"wrong answer", {"--ping-reply", "500 BUSY"}, 4},
        {"silence", {"--ping-reply", "-"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(c.args);
        ASSERT_TRUE(r.gw.Started());
        EXPECT_TRUE(WaitUntilStopped(*r.server));
        EXPECT_FALSE(r.gw.WaitForEvent("CLOSED 1").empty());
        EXPECT_EQ(r.gw.Count("LINE 1 PING"), c.pings);
        EXPECT_EQ(r.gw.Count("LINE 1 SOPEN"), 0u);
        EXPECT_EQ(r.gw.Count("ACCEPT"), 1u);
    }
}

TEST(GatewayServer, ConnectedAfterSopenIsAWrongAnswerNotAViewer) {
    Rig r({"--sopen-reply", "200 CONNECTED|200 WAIT"});
    ASSERT_TRUE(r.gw.Started());
    ASSERT_TRUE(r.Waiting());
    EXPECT_EQ(r.gw.Count("LINE 1 PING"), 2u);
    EXPECT_EQ(r.gw.Count("LINE 1 SOPEN"), 2u);
    EXPECT_EQ(r.servman.HandOverCount(), 0u);
    EXPECT_TRUE(r.server->IsRunning());
}

TEST(GatewayServer, RefusedHandOverAnnouncesAgainOnTheSameConnection) {
    Rig r({}, false);
    ASSERT_TRUE(r.gw.Started());
    ASSERT_TRUE(r.Waiting());
    r.gw.Command("connect");
    ASSERT_EQ(r.servman.WaitForHandOvers(1).size(), 1u);
    EXPECT_FALSE(r.gw.WaitForEvent("DATA 1").empty());  // the new PING arrives as relayed data
    EXPECT_EQ(r.gw.Count("ACCEPT"), 1u);
    EXPECT_EQ(r.gw.Count("CLOSED 1"), 0u);
}

// No line for the silence time-out: every session is stopped, the old link
// closed and a fresh one announced.
TEST(GatewayServer, SilenceStopsAllSessionsAndReconnects) {
    Rig r;
    ASSERT_TRUE(r.gw.Started());
    ASSERT_TRUE(r.Waiting());
    EXPECT_TRUE(r.servman.WaitForStops(1));
    EXPECT_FALSE(r.gw.WaitForEvent("CLOSED 1").empty());
    EXPECT_EQ(r.gw.WaitForEvent("LINE 2 "), "LINE 2 PING");
    EXPECT_FALSE(r.gw.WaitForEvent("SENT 2 200 WAIT").empty());
    EXPECT_TRUE(r.server->IsRunning());
}

// Keep-alives count as lines: no stop while they come.
TEST(GatewayServer, KeepAlivesHoldOffTheSilenceRule) {
    Rig r({"--wait-interval", "0.3"});
    ASSERT_TRUE(r.gw.Started());
    ASSERT_TRUE(r.Waiting());
    std::this_thread::sleep_for(kFast.silenceTimeout * 2);
    EXPECT_EQ(r.servman.Stops(), 0);
    EXPECT_EQ(r.gw.Count("ACCEPT"), 1u);
}

// The gateway decides how many lines it sends: a flood of keep-alives in one
// write leaves a few lines a second and one summary in the log, and the
// viewer behind them is still handed over.
TEST(GatewayServer, FloodOfKeepAlivesStaysWithinTheLogBudget) {
    LogCapture log;
    Rig r;
    ASSERT_TRUE(r.gw.Started());
    ASSERT_TRUE(r.Waiting());
    r.gw.Command("send-repeat 100000 200 WAIT");
    ASSERT_FALSE(r.gw.WaitForEvent("SENT 1 200 WAIT x100000", 60s).empty());
    r.gw.Command("connect");
    ASSERT_EQ(r.servman.WaitForHandOvers(1).size(), 1u) << "the viewer after the flood was lost";
    EXPECT_LT(log.LogBytes(), 64u * 1024u) << log.LineCount() << " lines";

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool summary = false;
    while (!summary && std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : log.Messages()) {
            summary = summary || line.find("more lines from the gateway were not logged.") != std::string::npos;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(summary);
    EXPECT_LT(log.LogBytes(), 64u * 1024u) << log.LineCount() << " lines";
}

TEST(GatewayServer, SilentFirstPortFallsBackToTheAlternativePort) {
    GatewayStandIn gw({"--stall-main", "--alt-port", "0"});
    ASSERT_TRUE(gw.Started());
    FakeServman servman;
    GatewayServer server(servman, kFast);
    server.SetParameters("127.0.0.1", "srv", gw.Port(), gw.AltPort());
    EXPECT_EQ(gw.WaitForEvent("ACCEPT 1"), "ACCEPT 1 alt");
    ASSERT_FALSE(gw.WaitForEvent("SENT 1 200 WAIT").empty());
    gw.Command("connect");
    const auto handOvers = servman.WaitForHandOvers(1);
    ASSERT_EQ(handOvers.size(), 1u);
    EXPECT_EQ(handOvers[0].port, gw.AltPort());
}

TEST(GatewayServer, ConnectFailuresEndTheServer) {
    GatewayStandIn gw({"--alt-port", "0"});
    ASSERT_TRUE(gw.Started());
    GatewayStandIn closing({"--on-accept", "close"});
    ASSERT_TRUE(closing.Started());
    GatewayStandIn stalled({"--stall-main"});
    ASSERT_TRUE(stalled.Started());
    struct Case {
        const char* name;
        std::string address;
        uint16_t port;
        uint32_t altPort;
    } cases[] = {
        // A refusal is an answer: the alternative port is only for silence.
        {"refused", "127.0.0.1", UnusedPort(), gw.AltPort()},
        {"closed at once", "127.0.0.1", closing.Port(), gw.AltPort()},
        {"not an address", "gateway.example", gw.AltPort(), gw.AltPort()},
        // Beyond 65535 is no port, not the port it would wrap around to.
        {"silent, alternative out of range", "127.0.0.1", stalled.Port(), 65536u + gw.AltPort()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServman servman;
        GatewayServer server(servman, kFast);
        server.SetParameters(c.address, "srv", c.port, c.altPort);
        EXPECT_TRUE(WaitUntilStopped(server, 3s));
    }
    EXPECT_EQ(gw.Count("ACCEPT"), 0u);
}

TEST(GatewayServer, WaitsForParametersAndUsesTheAlternativePortAlone) {
    GatewayStandIn gw;
    ASSERT_TRUE(gw.Started());
    FakeServman servman;
    GatewayServer server(servman, kFast);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(gw.Count("ACCEPT"), 0u);
    server.SetParameters("127.0.0.1", "srv", 0, gw.Port());
    EXPECT_EQ(gw.WaitForEvent("LINE 1 "), "LINE 1 PING");
}

// Without usable parameters the server gives up after its time-out, so that
// its owner rebuilds it and verifies again, instead of waiting for ever.
TEST(GatewayServer, WaitForParametersEndsAfterItsTimeOut) {
    FakeServman servman;
    LogCapture log;
    GatewayTimings timings = kFast;
    timings.parametersTimeout = 300ms;
    GatewayServer server(servman, timings);
    server.SetParameters("127.0.0.1", "srv", 0, 70000);
    EXPECT_TRUE(WaitUntilStopped(server));
    EXPECT_TRUE(log.Contains("No usable gateway address and port within 300 ms; giving this gateway connection up"));
}

// With the real time-outs (5 s and more), a stop in any wait ends the thread
// long before the wait would have.
TEST(GatewayServer, StopInterruptsEveryWait) {
    GatewayStandIn stalled({"--stall-main"});
    GatewayStandIn waiting;
    ASSERT_TRUE(stalled.Started());
    ASSERT_TRUE(waiting.Started());
    struct Case {
        const char* name;
        GatewayStandIn* gw;  // null: no parameters ever arrive
    } cases[] = {{"waiting for parameters", nullptr}, {"connecting", &stalled}, {"waiting for a viewer", &waiting}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServman servman;
        auto server = std::make_unique<GatewayServer>(servman);
        if (c.gw != nullptr) {
            server->SetParameters("127.0.0.1", "srv", c.gw->Port(), c.gw->Port());
        }
        if (c.gw == &waiting) {
            ASSERT_FALSE(waiting.WaitForEvent("SENT 1 200 WAIT").empty());
        } else {
            std::this_thread::sleep_for(300ms);
        }
        const auto start = std::chrono::steady_clock::now();
        server.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}
