// The periodic task and its ComServer state machine, driven by scripted
// ComServer replies on a short pass, with the tool stand-ins on PATH for the
// service orders.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StubTools.h"
#include "common/LittleEndian.h"
#include "common/PipeClient.h"
#include "common/Rc4.h"
#include "config/ConfigManager.h"
#include "daemon/DaemonApp.h"
#include "comserver/IComServer.h"
#include "session/handshake/ServerIdentity.h"

using namespace std::chrono_literals;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-e";
constexpr char kVerifyOk[] = "<serverid>100200300</serverid><serverpasswd>pw-1</serverpasswd>";
constexpr char kUpdateOk[] = "<updated>1</updated><ip_update_interval>2</ip_update_interval>";

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Lines that start with `prefix`.
size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& m : lines) n += m.rfind(prefix, 0) == 0;
    return n;
}
size_t CountLines(const LogCapture& log, const std::string& prefix) { return CountLines(log.Messages(), prefix); }

// The messages up to and including the first that starts with `prefix` (all
// of them when none does). On a 10 ms pass the periodic task may well start
// another round before a slow test gets to stop it, so a test that counts
// what one round logged counts in this part only.
std::vector<std::string> MessagesUntil(const LogCapture& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& m : log.Messages()) {
        lines.push_back(m);
        if (m.rfind(prefix, 0) == 0) break;
    }
    return lines;
}

// What the fake ComServer answers and what it was asked.
class Script {
public:
    struct Call {
        ComServerOperation operation;
        std::string body;
    };

    // Replies are used in turn per operation; the last one stays. A reply
    // "THROW" raises an exception inside the call, "FAIL" fails the exchange.
    void SetReplies(ComServerOperation op, std::vector<std::string> replies) {
        std::lock_guard lock(m_mutex);
        m_replies[op] = std::deque<std::string>(replies.begin(), replies.end());
    }
    // While held, exchanges wait (until released or the keep-running flag
    // is cleared).
    void Hold(ComServerOperation op, bool hold) {
        std::lock_guard lock(m_mutex);
        m_hold[op] = hold;
        m_cond.notify_all();
    }

    bool Exchange(ComServerOperation op, const std::string& body, const std::atomic<bool>* keepRunning,
                  std::string& reply) {
        std::unique_lock lock(m_mutex);
        m_calls.push_back({op, body});
        m_cond.notify_all();
        while (m_hold[op] && (!keepRunning || keepRunning->load())) m_cond.wait_for(lock, 10ms);
        if (keepRunning && !keepRunning->load()) return false;
        auto& queue = m_replies[op];
        std::string text = queue.empty() ? std::string() : queue.front();
        if (queue.size() > 1) queue.pop_front();
        if (text == "THROW") throw std::runtime_error("scripted failure");
        if (text == "FAIL") return false;
        reply = text;
        return true;
    }

    std::vector<Call> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    size_t Count(ComServerOperation op) const {
        size_t n = 0;
        for (const auto& c : Calls()) n += c.operation == op;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<ComServerOperation, std::deque<std::string>> m_replies;
    std::vector<Call> m_calls;
    std::map<ComServerOperation, bool> m_hold;
};

class FakeComServer : public IComServer {
public:
    FakeComServer(std::shared_ptr<Script> script, ComServerOperation op, const std::atomic<bool>* keepRunning)
        : m_script(std::move(script)), m_operation(op), m_keepRunning(keepRunning) {}

    bool Connect(std::string& reply) override { return m_script->Exchange(m_operation, m_body, m_keepRunning, reply); }
    void PrepareRequest() override {}
    void AddParameter(std::string_view name, std::string_view value) override {
        if (!m_body.empty()) m_body += '&';
        m_body.append(name).append("=").append(value);
    }
    void AddRawParameter(std::string_view text) override { AddParameter(text, ""); }
    bool InitConnection() override { return true; }
    bool Request(const std::vector<std::string>&, HttpReply&) override { return false; }
    bool Request(const std::string&, const std::string&, HttpReply&) override { return false; }

private:
    std::shared_ptr<Script> m_script;
    ComServerOperation m_operation;
    const std::atomic<bool>* m_keepRunning;
    std::string m_body;
};

// The stored form of an encrypted server password: 16 characters the
// daemon skips, then Base64 ('=' padded) of RC4 over "%08X length"
// "%08X Adler-32" and the text.
std::string MakeSmp(const std::string& plainTag, const std::string& uniqueId) {
    char header[17];
    const uLong adler = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(plainTag.data()),
                                static_cast<uInt>(plainTag.size()));
    std::snprintf(header, sizeof header, "%08X%08X", static_cast<unsigned>(plainTag.size()),
                  static_cast<unsigned>(adler));
    std::string block = std::string(header) + plainTag;
    const std::string key = std::string(BuildSettings::VLM_SMP_KEY_PREFIX) + uniqueId + BuildSettings::VLM_SMP_KEY_SUFFIX;
    Rc4 rc4;
    rc4.Init(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    std::vector<uint8_t> cipher(block.size());
    rc4.Crypt(reinterpret_cast<const uint8_t*>(block.data()), cipher.data(), cipher.size());
    std::string base64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), cipher.data(),
                                  static_cast<int>(cipher.size()));
    base64.resize(static_cast<size_t>(n));
    return "0123456789abcdef" + base64;
}

// A TCP listener on loopback that accepts and can drop its connections, as
// a gateway that hangs up would.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(m_mutex);
                m_accepted.push_back(c);
            }
        });
    }
    ~Listener() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
        DropAll();
    }
    uint16_t Port() const { return m_port; }
    size_t Accepted() {
        std::lock_guard lock(m_mutex);
        return m_count + m_accepted.size();
    }
    void DropAll() {
        std::lock_guard lock(m_mutex);
        for (int c : m_accepted) ::close(c);
        m_count += m_accepted.size();
        m_accepted.clear();
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_accepted;
    size_t m_count = 0;
};

class DaemonAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigData& config = ConfigManager::GetInstance().GetConfig();
        m_savedConfig = config;
        config.serverUniqueId = kUniqueId;
        config.serverName = "host-1";
        config.language = "de";
        config.tcpServerPort = 5950;
        config.installType = InstallType::Ferrow;
        config.maxBandwidth = 0;
        m_script->SetReplies(ComServerOperation::VerifyServer, {kVerifyOk});
        m_script->SetReplies(ComServerOperation::UpdateIp, {kUpdateOk});
    }
    void TearDown() override {
        StopApp();
        ConfigManager::GetInstance().GetConfig() = m_savedConfig;
    }

    void StartApp() {
        DaemonAppOptions options;
        options.period = 10ms;
        options.gatewayTimings.connectTimeout = 500ms;
        // A silent gateway keeps its connection for the whole test.
        options.gatewayTimings.receiveTimeout = 60s;
        options.helperChannel = m_helperChannel;
        std::shared_ptr<Script> script = m_script;
        options.makeRequest = [script](ComServerOperation op, const std::atomic<bool>* keepRunning) {
            return std::make_unique<FakeComServer>(script, op, keepRunning);
        };
        m_app = std::make_unique<DaemonApp>(true, std::move(options));
        m_thread = std::thread([this] { m_started = m_app->Start(true); });
    }
    void StopApp() {
        if (!m_app) return;
        m_app->Stop();
        if (m_thread.joinable()) m_thread.join();
        m_app.reset();
    }

    std::shared_ptr<Script> m_script = std::make_shared<Script>();
    std::unique_ptr<DaemonApp> m_app;
    std::thread m_thread;
    bool m_started = false;
    ConfigData m_savedConfig;
    StubTools m_tools;
    // Not the fixed name: that one belongs to the helper tests.
    std::string m_helperChannel = "vlm_test_daemonapp_" + std::to_string(getpid());
};

TEST_F(DaemonAppTest, VerifiesThenReportsAddressesWithTheFormFieldsInOrder) {
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::UpdateIp) >= 2; }));
    EXPECT_EQ(m_app->GetState(), ComServerState::PeriodicIpUpdate);
    StopApp();
    EXPECT_TRUE(m_started);

    const auto calls = m_script->Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].operation, ComServerOperation::VerifyServer);
    EXPECT_EQ(calls[0].body,
              "ServerUniqueID=a-b-eu-c-d-e&CustomerComputerName=host-1&CustomerComputerDomain=&Suspended=true"
              "&lang=de&Version=0.00.48&ServerPort=5950&isMAC=1&os=linux&device_has_key=0");
    EXPECT_EQ(calls[1].operation, ComServerOperation::UpdateIp);
    const std::string& ip = calls[1].body;
    EXPECT_EQ(ip.rfind("ServerUniqueID=a-b-eu-c-d-e&onlinetime=0&", 0), 0u) << ip;
    const size_t count = ip.find("&IPCount=");
    ASSERT_NE(count, std::string::npos) << ip;
    EXPECT_NE(ip.find("&lang=de&Version=0.00.48&macaddress_csv=", count), std::string::npos) << ip;
    EXPECT_NE(ip.find("&isMAC=0&os=linux&device_has_key=1"), std::string::npos) << ip;

    EXPECT_EQ(ServerIdentity::GetInstance().GetServerId(), "100200300");
    EXPECT_EQ(ServerIdentity::GetInstance().GetServerPassword(), "pw-1");
}

TEST_F(DaemonAppTest, OtherInstallTypesSayTheDeviceHasAKey) {
    ConfigManager::GetInstance().GetConfig().installType = InstallType::Corvel;
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::VerifyServer) >= 1; }));
    StopApp();
    EXPECT_NE(m_script->Calls()[0].body.find("&device_has_key=1"), std::string::npos);
}

// A reply that yields no server password is a failed verification: three
// quick retries, then the retry delay of 10 to 15 passes.
TEST_F(DaemonAppTest, VerificationWithoutPasswordFailsAndReschedulesAfterFourAttempts) {
    const std::vector<std::string> replies = {
        "<FAILED/>",
        "",
        "<serverid>1</serverid><gatewayip>10.0.0.1",
        "<serverid>1</serverid><smp>short</smp><serverpasswd>plain</serverpasswd>",
        "<serverid>1</serverid><smp>0123456789abcdefnot-a-valid-block</smp>",
        "<serverid>1</serverid><smp>" + MakeSmp("<q>no p element</q>", kUniqueId) + "</smp>",
        "<serverid>1</serverid><smp>" + MakeSmp("<p>pw</p>", "another-id") + "</smp>",
        "FAIL",
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply);
        m_script = std::make_shared<Script>();
        m_script->SetReplies(ComServerOperation::VerifyServer, {reply});
        LogCapture log;
        StartApp();
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::RetryWait; }));
        const uint64_t delay = m_app->GetRetryDelay();
        StopApp();
        // Each attempt logs its outcome once: three retries, then the
        // reschedule with the first delay.
        const auto round = MessagesUntil(log, "Rescheduling next verify ComServer in ");
        ASSERT_FALSE(round.empty());
        EXPECT_EQ(CountLines(round, "Could not verify ComServer ... retrying"), 3u);
        EXPECT_EQ(CountLines(round, "Could not connect to verify ComServer"), 1u);
        uint64_t firstDelay = 0;
        ASSERT_EQ(std::sscanf(round.back().c_str(), "Rescheduling next verify ComServer in %" SCNu64 " s", &firstDelay),
                  1)
            << round.back();
        EXPECT_GE(firstDelay, 10u);
        EXPECT_LE(firstDelay, 15u);
        EXPECT_GE(m_script->Count(ComServerOperation::VerifyServer), 4u);
        EXPECT_EQ(m_script->Count(ComServerOperation::UpdateIp), 0u);
        EXPECT_TRUE(log.Contains("Rescheduling next verify ComServer in " + std::to_string(delay) + " s"));
    }
}

// A reply whose gateway ports are both unusable would leave the gateway
// server waiting for ever: it is a failed verification, retried with the
// back-off, and the next good reply reaches the gateway server.
TEST_F(DaemonAppTest, VerificationWithoutUsableGatewayPortFailsUntilAGoodReply) {
    const std::string good = std::string(kVerifyOk) + "<gatewayip>127.0.0.1</gatewayip><gatewaytcpport>4000</gatewaytcpport>";
    for (const char* ports : {"<gatewaytcpport>0</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport>",
                              "<gatewaytcpport>70000</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport>",
                              "<gatewaytcpport>-1</gatewaytcpport><gatewaytcpaltport>65536</gatewaytcpaltport>"}) {
        SCOPED_TRACE(ports);
        m_script = std::make_shared<Script>();
        const std::string bad = std::string(kVerifyOk) + "<gatewayip>127.0.0.1</gatewayip>" + ports;
        m_script->SetReplies(ComServerOperation::VerifyServer, {bad, bad, bad, bad, good});
        LogCapture log;
        StartApp();
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::RetryWait; }));
        EXPECT_FALSE(m_app->GetVerifiedGateway().has_value());
        EXPECT_TRUE(log.Contains("Verification reply gives no usable gateway port; verification failed"));
        // The back-off of 10 to 15 passes, then the good reply.
        ASSERT_TRUE(WaitFor([&] { return m_app->GetVerifiedGateway().has_value(); }));
        const auto verified = m_app->GetVerifiedGateway();
        StopApp();
        EXPECT_EQ(verified->port, 4000u);
    }
}

TEST_F(DaemonAppTest, ServerPasswordComesFromSmpBeforeServerpasswd) {
    struct Case {
        std::string reply;
        std::string password;
    };
    const std::vector<Case> cases = {
        {"<serverpasswd>plain</serverpasswd>", "plain"},
        {"<smp>" + MakeSmp("<p>from-smp</p>", kUniqueId) + "</smp><serverpasswd>plain</serverpasswd>", "from-smp"},
        {"<smp>" + MakeSmp("<x>1</x><p>s p&c</p>", kUniqueId) + "</smp>", "s p&c"},
        {"<smp>0123456789abcdef</smp><serverpasswd>plain</serverpasswd>", ""},
        {"<serverid>7</serverid>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(DaemonApp::ServerPasswordFromReply(c.reply, kUniqueId), c.password);
    }
}

TEST_F(DaemonAppTest, SecretsOfTheReplyNeverReachTheLog) {
    const std::string smp = MakeSmp("<p>very-secret-pw</p>", kUniqueId);
    m_script->SetReplies(ComServerOperation::VerifyServer, {"<serverid>5</serverid><smp>" + smp + "</smp>"});
    LogCapture log;
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
    StopApp();
    EXPECT_EQ(ServerIdentity::GetInstance().GetServerPassword(), "very-secret-pw");
    for (const auto& m : log.Messages()) {
        EXPECT_EQ(m.find("very-secret-pw"), std::string::npos) << m;
        EXPECT_EQ(m.find(smp.substr(16, 12)), std::string::npos) << m;
    }
}

TEST_F(DaemonAppTest, MinimumRetryIntervalSetsAndCapsTheDelay) {
    struct Case {
        const char* interval;
        uint64_t low;
        uint64_t high;
    };
    for (const Case& c : {Case{"60", 60, 90}, Case{"100000000", DaemonApp::kMaxRetryDelay, DaemonApp::kMaxRetryDelay}}) {
        SCOPED_TRACE(c.interval);
        m_script = std::make_shared<Script>();
        // Verified once (which delivers the interval), then the IP report fails.
        m_script->SetReplies(ComServerOperation::VerifyServer,
                             {std::string(kVerifyOk) + "<verify_server_min_retry_interval>" + c.interval +
                              "</verify_server_min_retry_interval>"});
        m_script->SetReplies(ComServerOperation::UpdateIp, {"<updated>0</updated>"});
        StartApp();
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::RetryWait; }));
        const uint64_t delay = m_app->GetRetryDelay();
        StopApp();
        EXPECT_GE(delay, c.low);
        EXPECT_LE(delay, c.high);
    }
}

TEST_F(DaemonAppTest, RetryDelayIsResetAfterASuccessfulVerification) {
    // Two rounds of four failures grow the delay; the success that follows
    // brings it back to the initial value (held there by a stalled report).
    std::vector<std::string> replies(8, "FAIL");
    replies.push_back(kVerifyOk);
    m_script->SetReplies(ComServerOperation::VerifyServer, replies);
    m_script->Hold(ComServerOperation::UpdateIp, true);
    LogCapture log;
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::UpdateIp) >= 1; }));
    EXPECT_EQ(m_app->GetRetryDelay(), DaemonApp::kInitialRetryDelay);
    // Counted before the stop: the held report that the stop ends may be
    // taken as one more failure.
    EXPECT_EQ(CountLines(log, "Rescheduling next verify ComServer in"), 2u);
    StopApp();
}

TEST_F(DaemonAppTest, ExceptionInsideACallIsAFailedCall) {
    m_script->SetReplies(ComServerOperation::VerifyServer, {"THROW", kVerifyOk});
    LogCapture log;
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
    StopApp();
    EXPECT_TRUE(m_started);
    EXPECT_TRUE(log.Contains("ComServer call failed: scripted failure"));
    EXPECT_TRUE(log.Contains("Could not verify ComServer ... retrying"));
}

TEST_F(DaemonAppTest, IpReportIntervalFollowsTheReply) {
    struct Case {
        std::string reply;
        uint64_t low;
        uint64_t high;
    };
    const std::vector<Case> cases = {
        {"<updated>1</updated><ip_update_interval>100</ip_update_interval>", 90, 110},
        {"<updated>1</updated>", 270, 330},  // the previous base, 300 at first
        // Outside 60 s .. 1 day the bound is taken (and logged): 0 would
        // report every pass, 2^64-1 never again.
        {"<updated>1</updated><ip_update_interval>0</ip_update_interval>", 54, 66},
        {"<updated>1</updated><ip_update_interval>59</ip_update_interval>", 54, 66},
        {"<updated>1</updated><ip_update_interval>86401</ip_update_interval>", 77760, 95040},
        {"<updated>1</updated><ip_update_interval>18446744073709551611</ip_update_interval>", 77760, 95040},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        m_script = std::make_shared<Script>();
        m_script->SetReplies(ComServerOperation::VerifyServer, {kVerifyOk});
        m_script->SetReplies(ComServerOperation::UpdateIp, {c.reply});
        StartApp();
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
        const uint64_t interval = m_app->GetIpUpdateInterval();
        StopApp();
        EXPECT_GE(interval, c.low);
        EXPECT_LE(interval, c.high);
    }
}

TEST_F(DaemonAppTest, IpReportNotConfirmedIsAFailedCall) {
    for (const char* reply : {"<updated>0</updated>", "<updated>11</updated>", "<FAILED/>", "FAIL"}) {
        SCOPED_TRACE(reply);
        m_script = std::make_shared<Script>();
        m_script->SetReplies(ComServerOperation::VerifyServer, {kVerifyOk});
        m_script->SetReplies(ComServerOperation::UpdateIp, {"<updated>1</updated><ip_update_interval>50</ip_update_interval>", reply});
        LogCapture log;
        StartApp();
        // The first report sets an interval of 54 to 66 passes; the second,
        // refused one puts it back to 300 and reschedules.
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::RetryWait; }));
        const uint64_t interval = m_app->GetIpUpdateInterval();
        StopApp();
        if (std::string(reply) != "FAIL") {
            EXPECT_EQ(interval, 300u);
        }
        EXPECT_TRUE(log.Contains("Could not connect to update ip ComServer"));
    }
}

TEST_F(DaemonAppTest, ServiceOrdersRunOneCommandInPrecedence) {
    struct Case {
        std::string flags;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"<restartservice>true</restartservice><stopservice>true</stopservice><disableservice>1</disableservice>",
         "restart"},
        {"<stopservice>1</stopservice><disableservice>true</disableservice>", "stop"},
        {"<disableservice>TRUE</disableservice>", "disable"},
        {"<restartservice>false</restartservice>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        StubTools tools;
        m_script = std::make_shared<Script>();
        m_script->SetReplies(ComServerOperation::VerifyServer, {kVerifyOk});
        m_script->SetReplies(ComServerOperation::UpdateIp, {"<updated>1</updated>" + c.flags, kUpdateOk});
        StartApp();
        ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::UpdateIp) >= 1; }));
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
        StopApp();
        std::vector<std::string> systemctl;
        for (const auto& call : tools.Calls()) {
            if (call.rfind("systemctl", 0) == 0) systemctl.push_back(call);
        }
        if (c.command.empty()) {
            EXPECT_TRUE(systemctl.empty());
        } else {
            ASSERT_EQ(systemctl.size(), 1u);
            EXPECT_NE(systemctl[0].find(" " + c.command + " "), std::string::npos) << systemctl[0];
            EXPECT_NE(systemctl[0].find("vlm_ferrow_daemon.service"), std::string::npos) << systemctl[0];
        }
    }
}

TEST_F(DaemonAppTest, FailedServiceOrderIsAFailedCall) {
    m_tools.SetExitStatus("systemctl", 1);
    m_script->SetReplies(ComServerOperation::UpdateIp, {"<updated>1</updated><stopservice>1</stopservice>"});
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::RetryWait; }));
}

TEST_F(DaemonAppTest, PerConnectionBandwidthAppliesOnlyWithoutTheOption) {
    const std::string reply = std::string(kVerifyOk) + "<perconngwbandwidth>5000</perconngwbandwidth>";
    for (uint32_t configured : {0u, 102400u}) {
        SCOPED_TRACE(configured);
        ConfigManager::GetInstance().GetConfig().maxBandwidth = configured;
        m_script = std::make_shared<Script>();
        m_script->SetReplies(ComServerOperation::VerifyServer, {reply});
        m_script->SetReplies(ComServerOperation::UpdateIp, {kUpdateOk});
        StartApp();
        ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
        const uint32_t bandwidth = m_app->GetServman().GetMaxBandwidth();
        StopApp();
        EXPECT_EQ(bandwidth, configured == 0 ? 5000u : configured);
        EXPECT_EQ(ConfigManager::GetInstance().GetConfig().maxBandwidth, configured);
    }
}

TEST_F(DaemonAppTest, StopEndsAStalledCallPromptly) {
    m_script->Hold(ComServerOperation::VerifyServer, true);
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::VerifyServer) >= 1; }));
    auto stopped = std::async(std::launch::async, [this] { StopApp(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    stopped.wait();
}

// The gateway server is rebuilt whenever its connection ends. The new one
// connects with the last verified parameters without waiting for the next
// verification, and a verification that was under way for the old one is
// not applied to the new one.
TEST_F(DaemonAppTest, RebuiltGatewayGetsLastParametersAndOutdatedResultsAreDropped) {
    Listener gateway;
    Listener other;
    auto verifyReply = [](uint16_t port) {
        return "<serverid>42</serverid><gatewayip>127.0.0.1</gatewayip><gatewaytcpport>" + std::to_string(port) +
               "</gatewaytcpport><gatewaytcpaltport>0</gatewaytcpaltport><serverpasswd>pw</serverpasswd>";
    };
    m_script->SetReplies(ComServerOperation::VerifyServer, {verifyReply(gateway.Port()), verifyReply(other.Port()),
                                                            verifyReply(gateway.Port())});
    LogCapture log;
    StartApp();
    ASSERT_TRUE(WaitFor([&] { return gateway.Accepted() >= 1; }));
    // The gateway server gets the parameters a moment before they are
    // recorded as the verified ones, so its connection may come first.
    ASSERT_TRUE(WaitFor([&] { return m_app->GetVerifiedGateway().has_value(); }));
    EXPECT_EQ(m_app->GetVerifiedGateway()->port, gateway.Port());

    // The next verification stalls; the gateway hangs up twice meanwhile.
    m_script->Hold(ComServerOperation::VerifyServer, true);
    gateway.DropAll();
    ASSERT_TRUE(WaitFor([&] { return gateway.Accepted() >= 2; }));
    ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::VerifyServer) >= 2; }));
    gateway.DropAll();
    ASSERT_TRUE(WaitFor([&] { return gateway.Accepted() >= 3; }));
    // The stalled verification (pointing at the other port) now ends.
    m_script->Hold(ComServerOperation::VerifyServer, false);
    ASSERT_TRUE(WaitFor([&] { return m_script->Count(ComServerOperation::VerifyServer) >= 3; }));
    ASSERT_TRUE(WaitFor([&] { return m_app->GetState() == ComServerState::PeriodicIpUpdate; }));
    StopApp();
    EXPECT_EQ(other.Accepted(), 0u);
    EXPECT_EQ(CountLines(log, "Result of a ComServer call made in state Verify dropped"), 1u);
}

}  // namespace

TEST_F(DaemonAppTest, AnswersTheHelpersSessionCountAndStopsWithNoHelperConnected) {
    // As in vlmdaemon, a write to a helper that has gone fails instead of
    // ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    StartApp();
    Ipc::PipeClient helper;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        connected = helper.Connect(m_helperChannel);
        if (!connected) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(connected);
    uint8_t request[4];
    StoreLe32(request, 9);
    ASSERT_TRUE(helper.Send(request, sizeof(request)));
    EXPECT_EQ(helper.Receive(), (std::vector<uint8_t>{0, 0, 0, 0}));
    helper.Disconnect();
    // The channel thread now waits for the next helper; the stop must not.
    auto stopped = std::async(std::launch::async, [this] { StopApp(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(m_started);
}
