// The built vlmdaemon in normal mode, run with a temporary configuration and
// log folder against the ComServer and relay-gateway stand-ins on loopback,
// with the tool stand-ins first on PATH.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/LittleEndian.h"
#include "common/PipeClient.h"
#include "comserver/ComServerFactory.h"
#include "config/ConfigData.h"
#include "config/ConfigManager.h"
#include "daemon/HelperChannel.h"
#include "daemon/UdpServer.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/Sandbox.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-e";
// How long a stop may take, signal or end of input alike.
constexpr auto kStopBound = 10s;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A process that is gone or only waits to be reaped.
bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::set<std::string> ThreadNames(pid_t pid) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = ReadAll(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

// The local UDP ports that process `pid` has bound, from its descriptors
// and its view of /proc/net/udp. Another program on the machine may hold the
// first discovery port, and then the daemon takes the next one.
std::set<uint16_t> UdpPortsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::set<uint16_t> ports;
    std::ifstream table(proc + "/net/udp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (colon != std::string::npos && inodes.count(inode) > 0) {
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
        }
    }
    return ports;
}

// vlmdaemon as a child process; standard input is a pipe this side keeps
// open until CloseInput.
class Daemon {
public:
    Daemon(const fs::path& workDir, std::vector<std::string> args) : m_workDir(workDir) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{VLM_BIN_DIR "/vlmdaemon"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const std::string out = (workDir / "stdout.txt").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], STDIN_FILENO);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            if (::chdir(workDir.c_str()) != 0) ::_exit(126);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        m_input = in[1];
    }
    ~Daemon() {
        CloseInput();
        if (m_pid > 0 && !m_reaped) {
            if (!Wait(kStopBound)) {
                ::kill(m_pid, SIGKILL);
                Wait(kStopBound);
            }
        }
    }
    pid_t Pid() const { return m_pid; }
    void CloseInput() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
    }
    void WriteInput(const std::string& text) {
        if (m_input >= 0) (void)!::write(m_input, text.data(), text.size());
    }
    // True when the child ended within `limit`; its exit code is then kept.
    bool Wait(std::chrono::milliseconds limit) {
        if (m_reaped) return true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    int ExitCode() const { return m_exitCode; }
    std::string Output() const { return ReadAll(m_workDir / "stdout.txt"); }

private:
    fs::path m_workDir;
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
};

class NormalModeBlackBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_comServer = StartType1ComServer();
        ASSERT_GT(m_comServer->Port(), 0);

        fs::create_directories(m_conf);
        fs::create_directories(m_logs);
        ASSERT_TRUE(WriteType1Config(m_conf, kUniqueId, "black-box", m_comServer->CaFile()));
    }

    void StartGateway(const std::vector<std::string>& args = {"--alt-port", "0"}) {
        m_gateway = std::make_unique<GatewayStandIn>(args);
        ASSERT_GT(m_gateway->Port(), 0);
    }
    // Points the verification reply at the gateway stand-in.
    void SetVerifyReply(uint16_t port, uint16_t altPort, const std::string& extra = {}) {
        m_comServer->SetReply("verifyserver.php",
                              "<serverid>100200300</serverid><gatewayip>127.0.0.1</gatewayip>"
                              "<gatewaytcpport>" + std::to_string(port) + "</gatewaytcpport>"
                              "<gatewaytcpaltport>" + std::to_string(altPort) + "</gatewaytcpaltport>"
                              "<maxsimultremotedesktopsessions>1</maxsimultremotedesktopsessions>"
                              "<serverpasswd>server-password</serverpasswd>" + extra);
    }
    std::unique_ptr<Daemon> StartDaemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--confdir", m_conf.string(), "--logpath", m_logs.string(), "--loglevel",
                                      "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Daemon>(m_dir.Path(), args);
    }
    std::vector<RecordedRequest> RequestsTo(const std::string& page) const {
        std::vector<RecordedRequest> found;
        for (auto& r : m_comServer->Requests()) {
            if (r.path == "/comserver/" + page) found.push_back(r);
        }
        return found;
    }
    bool Verified() const {
        for (const auto& r : RequestsTo("verifyserver.php")) {
            if (r.auth == "ok") return true;
        }
        return false;
    }
    std::string Logs() const { return ReadFolderText(m_logs); }

    StubTools m_tools;
    TempDir m_dir;
    fs::path m_conf = m_dir.Path() / "conf";
    fs::path m_logs = m_dir.Path() / "logs";
    std::unique_ptr<ComServerStandIn> m_comServer;
    std::unique_ptr<GatewayStandIn> m_gateway;
};

TEST_F(NormalModeBlackBoxTest, VerifiesReportsAddressesAndAnnouncesAtTheGateway) {
    StartGateway();
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    auto daemon = StartDaemon({"--force-gateway"});

    ASSERT_TRUE(WaitFor([&] { return Verified() && !RequestsTo("updateip.php").empty(); })) << daemon->Output();
    const auto verify = RequestsTo("verifyserver.php");
    EXPECT_EQ(verify.back().body,
              "ServerUniqueID=a-b-eu-c-d-e&CustomerComputerName=black-box&CustomerComputerDomain=&Suspended=true"
              "&lang=en&Version=0.00.48&ServerPort=5948&isMAC=1&os=linux&device_has_key=0");
    const std::string ip = RequestsTo("updateip.php").back().body;
    EXPECT_EQ(ip.rfind("ServerUniqueID=a-b-eu-c-d-e&onlinetime=0&", 0), 0u) << ip;
    EXPECT_NE(ip.find("&IPCount="), std::string::npos) << ip;
    EXPECT_NE(ip.find("&isMAC=0&os=linux&device_has_key=1"), std::string::npos) << ip;

    // The verified server id reaches the gateway's announcement.
    EXPECT_FALSE(m_gateway->WaitForEvent("LINE 1 PING", 20s).empty());
    const std::string sopen = m_gateway->WaitForEvent("LINE 1 SOPEN 100200300 ", 20s);
    EXPECT_FALSE(sopen.empty());

    const auto names = ThreadNames(daemon->Pid());
    for (const char* name : {"VLMd-PerTask", "VLMd-Servman", "VLMd-GWserver"}) EXPECT_TRUE(names.count(name)) << name;
    EXPECT_FALSE(names.count("VLMd-UDPserver"));  // not under force-gateway

    // End of input stops the foreground daemon.
    daemon->CloseInput();
    ASSERT_TRUE(daemon->Wait(kStopBound));
    EXPECT_EQ(daemon->ExitCode(), 0);
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Verify parameters: m_gatewayIp: 127.0.0.1"), std::string::npos);
    EXPECT_EQ(logs.find("server-password"), std::string::npos);
}

TEST_F(NormalModeBlackBoxTest, AnswersDiscoveryAndAcceptsTheViewer) {
    StartGateway();
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return Verified(); })) << daemon->Output();

    // The query goes to the discovery port this daemon bound: an answer from
    // anything else on the machine would name another program's viewer port.
    uint16_t discoveryPort = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (uint16_t p : UdpPortsOf(daemon->Pid())) {
            if (p >= UdpServer::kFirstPort && p < UdpServer::kFirstPort + UdpServer::kPortCount) discoveryPort = p;
        }
        return discoveryPort != 0;
    })) << daemon->Output();

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp, 0);
    timeval tv{1, 0};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string query =
        std::string(UdpServer::kQueryStart) + UdpServer::ServerHash(kUniqueId) + std::string(UdpServer::kQueryEnd);
    std::string answer;
    for (int attempt = 0; attempt < 20 && answer.empty(); ++attempt) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(discoveryPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char buffer[512];
        const ssize_t n = ::recv(udp, buffer, sizeof buffer, 0);
        if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    }
    ::close(udp);
    ASSERT_FALSE(answer.empty()) << daemon->Output();
    const size_t at = answer.find("<port>");
    ASSERT_NE(at, std::string::npos) << answer;
    const int port = std::atoi(answer.c_str() + at + 6);
    EXPECT_GE(port, 5948);
    EXPECT_LE(port, 5963);

    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    EXPECT_TRUE(ThreadNames(daemon->Pid()).count("VLMd-UDPserver"));
    EXPECT_TRUE(WaitFor([&] { return ThreadNames(daemon->Pid()).count("VLMd-TCPserver") > 0; }, 5s));
    ::close(tcp);

    // A line on standard input stops it, with a viewer connected or not.
    daemon->WriteInput("\n");
    ASSERT_TRUE(daemon->Wait(kStopBound));
    EXPECT_EQ(daemon->ExitCode(), 0);
}

TEST_F(NormalModeBlackBoxTest, RelayedViewerGetsASessionAndTheGatewayAFreshConnection) {
    StartGateway();
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    auto daemon = StartDaemon({"--force-gateway"});
    ASSERT_FALSE(m_gateway->WaitForEvent("LINE 1 SOPEN", 30s).empty()) << daemon->Output();

    // The stand-in takes the connection as waiting once it has answered SOPEN.
    bool connected = false;
    for (int attempt = 0; attempt < 20 && !connected; ++attempt) {
        m_gateway->Command("connect");
        connected = !m_gateway->WaitForEvent("CONNECTED 1", 500ms).empty();
    }
    ASSERT_TRUE(connected);
    // The viewer's connection became a session; the gateway is announced anew.
    EXPECT_FALSE(m_gateway->WaitForEvent("LINE 2 SOPEN", 20s).empty());
    EXPECT_TRUE(WaitFor([&] { return ThreadNames(daemon->Pid()).count("VLMd-TCPserver") > 0; }, 5s));
}

TEST_F(NormalModeBlackBoxTest, SilentMainPortFallsBackToTheAlternativePort) {
    StartGateway({"--alt-port", "0", "--stall-main"});
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    auto daemon = StartDaemon({"--force-gateway"});
    EXPECT_FALSE(m_gateway->WaitForEvent("ACCEPT 1 alt", 30s).empty()) << daemon->Output();
    EXPECT_FALSE(m_gateway->WaitForEvent("LINE 1 SOPEN 100200300 ", 20s).empty());
}

TEST_F(NormalModeBlackBoxTest, WrongGatewayAnswersEndTheConnectionAndItIsBuiltAgain) {
    StartGateway({"--alt-port", "0", "--ping-reply", "500 NO"});
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    auto daemon = StartDaemon({"--force-gateway"});
    ASSERT_FALSE(m_gateway->WaitForEvent("ACCEPT 1", 30s).empty()) << daemon->Output();
    // A rebuilt gateway server connects again and is verified again.
    EXPECT_FALSE(m_gateway->WaitForEvent("ACCEPT 2", 60s).empty());
    EXPECT_TRUE(WaitFor([&] { return RequestsTo("verifyserver.php").size() >= 4; }, 30s));
    EXPECT_TRUE(m_gateway->WaitForEvent("LINE 1 SOPEN", 1s).empty());
}

TEST_F(NormalModeBlackBoxTest, ServiceOrderOfTheIpReplyReachesSystemctl) {
    StartGateway();
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    m_comServer->SetReply("updateip.php",
                          "<updated>1</updated><ip_update_interval>3600</ip_update_interval>"
                          "<restartservice>true</restartservice><stopservice>true</stopservice>");
    auto daemon = StartDaemon({"--force-gateway"});
    auto systemctl = [&] {
        std::vector<std::string> calls;
        for (const auto& c : m_tools.Calls()) {
            if (c.rfind("systemctl", 0) == 0) calls.push_back(c);
        }
        return calls;
    };
    ASSERT_TRUE(WaitFor([&] { return !systemctl().empty(); })) << daemon->Output();
    const auto calls = systemctl();
    EXPECT_NE(calls[0].find("restart"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("vlm_ferrow_daemon.service"), std::string::npos) << calls[0];
    for (const auto& c : calls) EXPECT_EQ(c.find(" stop "), std::string::npos) << c;
}

TEST_F(NormalModeBlackBoxTest, ReplyWithoutPasswordIsRetriedAndNeverReported) {
    StartGateway();
    m_comServer->SetReply("verifyserver.php", "<FAILED/>");
    auto daemon = StartDaemon({"--force-gateway"});
    ASSERT_TRUE(WaitFor([&] { return RequestsTo("verifyserver.php").size() >= 8; }, 30s)) << daemon->Output();
    EXPECT_TRUE(RequestsTo("updateip.php").empty());
    EXPECT_TRUE(m_gateway->WaitForEvent("ACCEPT 1", 1s).empty());
    daemon->CloseInput();
    ASSERT_TRUE(daemon->Wait(kStopBound));
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Verification reply holds no server password"), std::string::npos);
    EXPECT_NE(logs.find("Rescheduling next verify ComServer in"), std::string::npos);
}

TEST_F(NormalModeBlackBoxTest, AnswersTheHelpersSessionCountAndEndsWithoutWaitingForAnotherHelper) {
    StartGateway();
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    auto daemon = StartDaemon({"--force-gateway"});
    ASSERT_TRUE(WaitFor([&] { return Verified(); })) << daemon->Output();

    Ipc::PipeClient helper;
    ASSERT_TRUE(WaitFor([&] { return helper.Connect(kHelperChannelName); })) << daemon->Output();
    uint8_t request[4];
    StoreLe32(request, HelperChannel::kActiveSessionsRequest);
    ASSERT_TRUE(helper.Send(request, sizeof(request)));
    EXPECT_EQ(helper.Receive(), (std::vector<uint8_t>{0, 0, 0, 0}));
    helper.Disconnect();
    EXPECT_TRUE(WaitFor([&] {
        return Logs().find("Received Active Sessions request from helper -> sending 0 as response.") !=
               std::string::npos;
    }));

    // The channel waits for the next helper now; the end of input still
    // ends the daemon.
    daemon->CloseInput();
    ASSERT_TRUE(daemon->Wait(kStopBound)) << daemon->Output();
    EXPECT_EQ(daemon->ExitCode(), 0);
}

TEST_F(NormalModeBlackBoxTest, SigtermStopsTheDaemonModeProcess) {
    StartGateway();
    SetVerifyReply(m_gateway->Port(), m_gateway->AltPort());
    const fs::path pidFile = Sandbox::PidFile();
    auto launcher = StartDaemon({"--daemon", "--force-gateway"});
    ASSERT_TRUE(launcher->Wait(kStopBound));
    EXPECT_EQ(launcher->ExitCode(), 0);

    pid_t pid = 0;
    ASSERT_TRUE(WaitFor([&] {
        pid = static_cast<pid_t>(std::atoi(ReadAll(pidFile).c_str()));
        return pid > 0;
    }));
    ASSERT_TRUE(WaitFor([&] { return Verified(); }));
    ASSERT_TRUE(WaitFor([&] { return ThreadNames(pid).count("VLMd-PerTask") > 0; }));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool ended = WaitFor([&] { return ProcessEnded(pid); }, kStopBound);
    if (!ended) ::kill(pid, SIGKILL);
    EXPECT_TRUE(ended);
}

}  // namespace
