// The daemon's link to a real desktop agent, end to end: Xvfb, the loginctl
// stand-in reporting a session of `nobody` whose process names that display,
// vlmdaemon spawning the real vlmagent beside it, and the test viewer
// (tests/support/viewer_agentlink.py) reaching the daemon through the gateway
// stand-in. After ClientReady the daemon asks the agent for its monitors and
// relays the agent's answer to the viewer.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ProcFs.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/ComServerStandIn.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/XServer.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-g";
constexpr char kServerId[] = "100200302";
constexpr char kServerPassword[] = "server-password";
constexpr auto kRunnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;

TEST(DesktopRelayBlackBoxTest, TheViewerGetsTheMonitorListOfTheSpawnedAgent) {
    std::string why;
    auto x = XServer::StartXvfb(1024, 768, &why);
    if (!x) {
        GTEST_SKIP() << "no X server here: " << why;
    }
    TempDir dir;
    fs::permissions(dir.Path(), kRunnable);
    const fs::path bin = dir.Path() / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, kRunnable);
    // The agent runs as nobody, who must reach it; the daemon starts the one beside itself.
    fs::copy_file(VLM_BIN_DIR "/vlmdaemon", bin / "vlmdaemon");
    fs::copy_file(VLM_BIN_DIR "/vlmagent", bin / "vlmagent");
    fs::permissions(bin / "vlmagent", kRunnable);
    const fs::path conf = dir.Path() / "conf";
    const fs::path logs = dir.Path() / "logs";
    fs::create_directories(conf);
    fs::create_directories(logs);

    auto comServer = StartType1ComServer();
    ASSERT_TRUE(WriteType1Config(conf, kUniqueId, "desktop-relay", comServer->CaFile()));
    GatewayStandIn gateway({"--viewer-port", "0", "--wait-interval", "5"});
    ASSERT_GT(gateway.ViewerPort(), 0);
    comServer->SetReply("verifyserver.php", Type1VerifyReply(kServerId, gateway.Port(), kServerPassword));

    LoginctlFixture loginctl;
    const std::string sid = "dr-" + std::to_string(getpid());
    SessionProcess session(sid, x->Display(), "/tmp/no-xauthority");
    ASSERT_TRUE(session.Ready());
    loginctl.SetSessions({{sid, "65534", "nobody", "active", "x11"}});

    DaemonProcess daemon((bin / "vlmdaemon").string(),
                         {"--confdir", conf.string(), "--logpath", logs.string(), "--loglevel", "debug"}, dir.Path(),
                         {{"VLM_COMSERVER_CONNECT_TO", comServer->ConnectTo()}});
    ASSERT_TRUE(daemon.Started());
    ASSERT_FALSE(gateway.WaitForEvent("LINE 1 SOPEN " + std::string(kServerId), 30s).empty()) << daemon.Output();
    ASSERT_TRUE(WaitUntil([&] { return !ProcFs::FindAgentProcesses(bin / "vlmagent").empty(); }, 20s));
    const int agentPid = ProcFs::FindAgentProcesses(bin / "vlmagent").begin()->first;

    const auto r = RunProgram(VLM_PYTHON,
                              {VLM_SUPPORT_DIR "/viewer_agentlink.py", "--unique-id", kUniqueId, "--server-password",
                               kServerPassword, "--gateway-port", std::to_string(gateway.ViewerPort())},
                              dir.Str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err << ReadFolderText(logs);
    EXPECT_THAT(r.out, HasSubstr("<width>1024</width><height>768</height>")) << r.out;
    const std::string log = ReadFolderText(logs);
    EXPECT_THAT(log, HasSubstr("Connecting to Agent-Daemon channel ferrowcommand_" + std::to_string(agentPid) + "."));
    EXPECT_THAT(log, HasSubstr("Agent IPC connected."));
    EXPECT_THAT(log, HasSubstr("Received monitor info packet from agent - sending out."));

    daemon.CloseInput();
    ASSERT_TRUE(daemon.Wait(DaemonProcess::kStopBound));
    EXPECT_EQ(daemon.ExitCode(), 0) << daemon.Output();
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("runtime error:")));
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("Sanitizer")));
}

}  // namespace
