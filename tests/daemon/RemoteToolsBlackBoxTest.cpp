// The remote shell, the system command packet and the TCP tunnels of the
// built vlmdaemon, driven by the test viewer's remote-tools steps
// (tests/support/viewer_shell.py) through the gateway stand-in (its port is
// this test's own, unlike the discovery ports): a real /bin/bash as root,
// real loopback listeners as the tunnels' remote side, and the PATH
// stand-ins for the power tools. Each test starts one daemon and runs its steps against it;
// every step prints "ok <step>" or "FAILED <step>: why".

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/ConfigData.h"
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

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;


namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-f";
constexpr char kServerId[] = "100200301";
constexpr char kServerPassword[] = "server-password";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class RemoteToolsBlackBoxTest : public DaemonBlackBoxTest {
protected:
    void SetUp() override {
        SetUpWorld(kUniqueId, "remote-tools", kServerId, kServerPassword,
                   [](ConfigData& config) { config.tcpForwardingAllowed = 1; });
        if (HasFatalFailure()) return;
        LaunchDaemon();
    }

    // Runs the steps; each must print its "ok" line.
    void RunSteps(const std::vector<std::string>& steps) {
        std::vector<std::string> args{VLM_SUPPORT_DIR "/viewer_shell.py", "--unique-id", kUniqueId,
                                      "--server-password", kServerPassword, "--daemon-pid",
                                      std::to_string(m_daemon->Pid()), "--gateway-port",
                                      std::to_string(m_gateway->ViewerPort())};
#if VLM_UNDER_SANITIZER
        // A sanitizer keeps freed memory back for a while and adds shadow
        // memory of its own: the daemon's size then says nothing about what
        // it holds.
        args.insert(args.end(), {"--rss-limit-kib", "0"});
#endif
        args.insert(args.end(), steps.begin(), steps.end());
        const auto r = RunProgram(VLM_PYTHON, args, m_dir.Str());
        for (const auto& step : steps) {
            EXPECT_THAT(r.out, HasSubstr("ok " + step + " (")) << r.out << r.err;
        }
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        std::cout << r.out;
    }

};

// A root shell (the configuration gives admin privileges): the rewritten
// prompt with user, host and folder, commands and escaped output, a wrong
// id, close, ctrl-c of sleep 100, exit and the restart form, a script file
// (run as 0700 root, gone afterwards), a second open while a command runs,
// two sessions with shells of which the first leaves, and yes with a viewer
// that does not read (the daemon's memory stays bounded).
TEST_F(RemoteToolsBlackBoxTest, RootShellRunsCommandsScriptsAndBreaks) {
    RunSteps({"shell-prompt-and-output", "shell-ctrlc-and-exit", "shell-script", "shell-second-open",
              "shell-two-sessions", "shell-yes-slow-viewer"});
    const std::string logs = Logs();
    EXPECT_THAT(logs, HasSubstr("Sending break signal to the shell 0 "));
    EXPECT_THAT(logs, HasSubstr("Stopped shell with id: 7"));
    EXPECT_THAT(logs, Not(HasSubstr("Error while reading stdout/err from shell pipe")));
}

// The power commands reach only the stand-ins, with the arguments of the
// command table, and succeed by exit status; refused records run nothing.
TEST_F(RemoteToolsBlackBoxTest, SystemCommandsRunTheirToolsAndRefuseBadRecords) {
    RunSteps({"sys-commands"});
    std::vector<std::string> power;
    for (const auto& call : m_tools.Calls()) {
        if (call.rfind("reboot", 0) == 0 || call.rfind("shutdown", 0) == 0 || call.find("poweroff") != std::string::npos ||
            call.rfind("loginctl lock", 0) == 0) {
            power.push_back(call);
        }
    }
    EXPECT_THAT(power, ElementsAre("reboot", "reboot -f", "systemctl -f -f poweroff", "shutdown -h now", "reboot -f",
                                   "reboot", "loginctl lock-sessions", "reboot"));
    const std::string logs = Logs();
    EXPECT_THAT(logs, HasSubstr("Command packet is too small: 11."));
    EXPECT_THAT(logs, HasSubstr("Invalid remote command received. expectedCmdSize == 12 or >= 16 but received 14."));
    EXPECT_EQ(Count(logs, "Invalid SysCmdEx packet length."), 2u);
    EXPECT_THAT(logs, HasSubstr("Command CRC check failed. remoteCrc: 0 != localCrc: "));
    EXPECT_THAT(logs, HasSubstr("System command CTRL+ALT+DEL - Not implemented."));
    EXPECT_THAT(logs, HasSubstr("Unknown system command."));
    // Lock, CTRL+ALT+DEL and the unknown id; every power command succeeded.
    EXPECT_EQ(Count(logs, "Sys.command failed."), 3u);
}

// A tunnel whose remote side streams without pause for 15 s while the
// viewer reads all of it at 4 MB/s: KeepAlives are answered within 1 s, a second
// tunnel's open within 2 s, and 80 tunnels opened and closed beside it are
// each answered.
TEST_F(RemoteToolsBlackBoxTest, StreamingTunnelLeavesRepliesAndOpensOnTime) {
    RunSteps({"tunnel-stream-keeps-control"});
}

// Tunnels to loopback listeners: bytes both ways, invalid records, close
// twice, the queries, refusals, a remote side that never reads while the
// viewer keeps sending (KeepAlives still answered, then the failure
// answer), a remote side that closes (reported when it happens), one that
// speaks first (the open answer comes before its bytes), one that never
// answers the connect (KeepAlives answered meanwhile), and the limit of 32
// tunnels a session against 500 attempts, with a second viewer served.
TEST_F(RemoteToolsBlackBoxTest, TunnelsRelayBothWaysAndRefuseWhatTheyCannotServe) {
    RunSteps({"tunnel-queries", "tunnel-both-ways", "tunnel-refusals", "tunnel-stalled-remote",
              "tunnel-remote-closes", "tunnel-banner-first", "tunnel-never-answers", "tunnel-limit"});
    const std::string logs = Logs();
    EXPECT_THAT(logs, HasSubstr("Invalid address - address not supported"));
    EXPECT_THAT(logs, HasSubstr("Will destroy connection with id: A"));
    EXPECT_EQ(Count(logs, "Will destroy connection with id: A"), 1u);
    EXPECT_THAT(logs, HasSubstr("Connection S will be destroyed"));
    EXPECT_THAT(logs, HasSubstr("Thread with magicId R terminated"));
    EXPECT_THAT(logs, HasSubstr("The session holds 32 tunnels already -> tunnel L32 refused."));
}

}  // namespace
