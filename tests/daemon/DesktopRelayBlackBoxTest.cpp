// The daemon's link to a real desktop, end to end: Xvfb showing a test
// picture, the loginctl stand-in reporting a session of `nobody` whose
// process names that display, vlmdaemon spawning the real vlmagent beside
// it, and the test viewer (tests/support/viewer_agentlink.py) reaching the
// daemon through the gateway stand-in. One start serves every check: the
// monitor list, frames that decode to the X server's pixels, the image
// window, pointer input, the clipboard both ways, a monitor choice, and the
// helper channel's count of ready sessions while the viewer is connected.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/LittleEndian.h"
#include "common/PipeClient.h"
#include "common/ProcFs.h"
#include "daemon/HelperChannel.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/DesktopDaemonFixture.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionProcess.h"
#include "tests/support/XServer.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-g";
constexpr char kServerId[] = "100200302";
constexpr char kServerPassword[] = "server-password";

// The helper channel's answer to one request 9 on a connected channel;
// empty when none came.
std::optional<int32_t> ReadySessionsSeenByTheHelper(Ipc::PipeClient& helper) {
    uint8_t request[HelperChannel::kRequestSize];
    StoreLe32(request, HelperChannel::kActiveSessionsRequest);
    if (!helper.Send(request, sizeof(request))) {
        return std::nullopt;
    }
    const std::vector<uint8_t> answer = helper.Receive();
    if (answer.size() != 4) {
        return std::nullopt;
    }
    return static_cast<int32_t>(answer[0] | answer[1] << 8 | answer[2] << 16 | static_cast<uint32_t>(answer[3]) << 24);
}

TEST(DesktopRelayBlackBoxTest, AViewerSeesAndDrivesTheDesktopOfTheSpawnedAgent) {
    std::string why;
    auto x = XServer::StartXvfb(320, 240, &why);
    if (!x) {
        GTEST_SKIP() << "no X server here: " << why;
    }
    const auto painted = x->Run(VLM_PYTHON, {VLM_SUPPORT_DIR "/xscreen.py", "paint", x->Display()});
    ASSERT_EQ(painted.exitCode, 0) << painted.err;
    DesktopDaemonFixture setUp(kUniqueId, "desktop-relay", kServerId, kServerPassword);
    ASSERT_TRUE(setUp.Ready());
    GatewayStandIn& gateway = setUp.Gateway();
    const fs::path& logs = setUp.Logs();

    LoginctlFixture loginctl;
    const std::string sid = "dr-" + std::to_string(getpid());
    SessionProcess session(sid, x->Display(), "/tmp/no-xauthority");
    ASSERT_TRUE(session.Ready());
    loginctl.SetSessions({{sid, "65534", "nobody", "active", "x11"}});

    DaemonProcess daemon(setUp.Daemon().string(), setUp.DaemonArguments(), setUp.Folder());
    ASSERT_TRUE(daemon.Started());
    ASSERT_FALSE(gateway.WaitForEvent("LINE 1 SOPEN " + std::string(kServerId), 30s).empty()) << daemon.Output();
    int agentPid = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto found = ProcFs::FindAgentProcesses(setUp.Agent());
            agentPid = found.empty() ? 0 : found.begin()->first;
            return agentPid != 0;
        },
        20s));
    // One helper connection asks before, during and after the viewer's session.
    Ipc::PipeClient helper;
    ASSERT_TRUE(WaitUntil([&] { return helper.Connect(kHelperChannelName); }, 10s));
    EXPECT_EQ(ReadySessionsSeenByTheHelper(helper), 0);

    DaemonProcess viewer(VLM_PYTHON,
                         {VLM_SUPPORT_DIR "/viewer_agentlink.py", "--unique-id", kUniqueId, "--server-password",
                          kServerPassword, "--gateway-port", std::to_string(gateway.ViewerPort()), "--display",
                          x->Display(), "--hold"},
                         setUp.Folder());
    ASSERT_TRUE(viewer.Started());
    auto viewerSaid = [&](const std::string& text) { return viewer.Output().find(text) != std::string::npos; };
    ASSERT_TRUE(WaitUntil([&] { return viewerSaid("\nready\n") || viewerSaid("FAILED"); }, 90s))
        << viewer.Output() << ReadFolderText(logs);
    const std::string out = viewer.Output();
    // The viewer's own words first: a report cut short still shows them.
    if (const size_t failed = out.find("FAILED"); failed != std::string::npos) {
        ADD_FAILURE() << out.substr(failed, out.find('\n', failed) - failed) << "\n" << out << ReadFolderText(logs);
    }
    EXPECT_THAT(out, HasSubstr("<width>320</width><height>240</height>"));
    EXPECT_THAT(out, HasSubstr("pixel match: 76800 of 76800"));
    for (const char* passed : {"ok frame", "ok window", "ok input", "ok clipboard", "ok monitor"}) {
        EXPECT_THAT(out, HasSubstr(passed));
    }
    // The viewer is still connected and ready.
    EXPECT_EQ(ReadySessionsSeenByTheHelper(helper), 1);
    viewer.CloseInput();
    ASSERT_TRUE(viewer.Wait(20s));
    EXPECT_EQ(viewer.ExitCode(), 0) << viewer.Output();
    EXPECT_TRUE(WaitUntil([&] { return ReadySessionsSeenByTheHelper(helper) == 0; }, 20s));

    const std::string log = ReadFolderText(logs);
    EXPECT_THAT(log, HasSubstr("Connecting to Agent-Daemon channel ferrowcommand_" + std::to_string(agentPid) + "."));
    EXPECT_THAT(log, HasSubstr("Agent IPC connected."));
    EXPECT_THAT(log, HasSubstr("Received monitor info packet from agent - sending out."));
    EXPECT_THAT(log, HasSubstr("Received SET_ACTIVE_DISPLAY: 0"));

    helper.Disconnect();
    daemon.CloseInput();
    ASSERT_TRUE(daemon.Wait(DaemonProcess::kStopBound));
    EXPECT_EQ(daemon.ExitCode(), 0) << daemon.Output();
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("runtime error:")));
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("Sanitizer")));
}

}  // namespace
