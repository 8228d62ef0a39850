// vlmdaemon itself keeping agents: copied with the stand-in agent beside it
// as "vlmagent", run against the loginctl stand-in and a `nobody` session
// process, it starts the agent by its absolute path, ends it when the
// session closes and when the daemon stops.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ProcFs.h"
#include "tests/support/BlackBoxConfig.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/SessionProcess.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;

std::vector<std::string> CommandLine(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) {
        args.push_back(arg);
    }
    return args;
}

TEST(AgentsBlackBoxTest, DaemonKeepsTheAgentOfTheSessionBesideItself) {
    TempDir dir;
    fs::permissions(dir.Path(), kRunnable);
    const fs::path bin = dir.Path() / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, kRunnable);
    fs::copy_file(VLM_BIN_DIR "/vlmdaemon", bin / "vlmdaemon");
    fs::copy_file(VLM_TEST_AGENT, bin / "vlmagent");
    fs::permissions(bin / "vlmagent", kRunnable);
    const fs::path conf = dir.Path() / "conf";
    const fs::path logs = dir.Path() / "logs";
    fs::create_directories(conf);
    fs::create_directories(logs);
    auto comServer = StartType1ComServer();
    ASSERT_TRUE(WriteType1Config(conf, "black-box-agents", "black-box", comServer->CaFile()));

    LoginctlFixture loginctl;
    const std::string sid = "bb-" + std::to_string(getpid());
    const LoginctlFixture::Session other{"tty-" + std::to_string(getpid()), "1000", "alice", "active", "tty"};
    SessionProcess session(sid, ":90", "/tmp/xa");
    ASSERT_TRUE(session.Ready());
    loginctl.SetSessions({{sid, "65534", "nobody", "active", "x11"}, other});

    const fs::path agentPath = bin / "vlmagent";
    auto agents = [&] { return ProcFs::FindAgentProcesses(agentPath); };
    // The pid of the one agent running, serving `s`, or 0. One scan only:
    // an agent being killed may be seen by one scan and gone by the next.
    auto soleAgentFor = [&](const std::string& s) {
        const auto found = agents();
        return found.size() == 1 && found.begin()->second.sid == s ? found.begin()->first : 0;
    };

    DaemonProcess daemon((bin / "vlmdaemon").string(),
                         {"--confdir", conf.string(), "--logpath", logs.string(), "--loglevel", "debug"}, dir.Path());
    ASSERT_TRUE(daemon.Started());
    int pid = 0;
    ASSERT_TRUE(WaitUntil([&] { return (pid = soleAgentFor(sid)) != 0; }, 15s)) << daemon.Output();
    const std::vector<std::string> args = {agentPath.string(), "--daemon", "--sid", sid, "--logpath",
                                           logs.string() + "/", "--loglevel", "debug"};
    EXPECT_EQ(CommandLine(pid), args);

    // Killed from outside: started again at a later check.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            const int now = soleAgentFor(sid);
            return now != 0 && now != pid;
        },
        15s))
        << daemon.Output();

    // The session closes: its agent goes.
    loginctl.SetSessions({{sid, "65534", "nobody", "closing", "x11"}, other});
    ASSERT_TRUE(WaitUntil([&] { return agents().empty(); }, 15s)) << daemon.Output();

    // Back again.
    loginctl.SetSessions({{sid, "65534", "nobody", "active", "x11"}, other});
    ASSERT_TRUE(WaitUntil([&] { return soleAgentFor(sid) != 0; }, 15s)) << daemon.Output();

    // loginctl lists no session at all (it ran and succeeded): the session
    // has ended, and its agent goes.
    loginctl.SetSessions({});
    ASSERT_TRUE(WaitUntil([&] { return agents().empty(); }, 15s)) << daemon.Output();

    // A new session opens, then a second active one beside it: each gets
    // its agent, and further changes of the sessions restart neither.
    const std::string second = "bb2-" + std::to_string(getpid());
    SessionProcess secondSession(second, ":91", "/tmp/xa");
    ASSERT_TRUE(secondSession.Ready());
    loginctl.SetSessions({{second, "65534", "nobody", "active", "x11"}});
    ASSERT_TRUE(WaitUntil([&] { return soleAgentFor(second) != 0; }, 15s)) << daemon.Output();
    const std::vector<LoginctlFixture::Session> both = {{second, "65534", "nobody", "active", "x11"},
                                                        {sid, "65534", "nobody", "active", "x11"}};
    loginctl.SetSessions(both);
    std::map<int, ProcFs::AgentProcess> two;
    ASSERT_TRUE(WaitUntil([&] { return (two = agents()).size() == 2; }, 15s)) << daemon.Output();
    loginctl.SetSessions(both);
    loginctl.SetSessions(both);

    // Nothing changes: no loginctl runs (no polling), and the agents stay.
    const auto listings = [&] {
        const auto calls = loginctl.Calls();
        return std::count(calls.begin(), calls.end(), "loginctl --no-legend");
    };
    ASSERT_TRUE(WaitUntil([&] { return listings() >= 3; }, 15s));
    // The last changes may still be on their way through the watch: the
    // count settles first. Then, over a few seconds, at most a straggler
    // comes (a refresh every second would bring several).
    auto asked = listings();
    for (int settle = 0; settle < 10; ++settle) {
        std::this_thread::sleep_for(1s);
        const auto now = listings();
        if (now == asked) {
            break;
        }
        asked = now;
    }
    std::this_thread::sleep_for(3s);
    EXPECT_LE(listings() - asked, 1) << "loginctl asked while nothing changed";
    EXPECT_EQ(agents(), two);

    // Then the daemon stops: the agents stop with it.
    daemon.CloseInput();
    ASSERT_TRUE(daemon.Wait(DaemonProcess::kStopBound));
    EXPECT_EQ(daemon.ExitCode(), 0) << daemon.Output();
    EXPECT_EQ(daemon.Output().find("runtime error:"), std::string::npos) << daemon.Output();
    EXPECT_EQ(daemon.Output().find("Sanitizer"), std::string::npos) << daemon.Output();
    EXPECT_TRUE(WaitUntil([&] { return agents().empty(); }, 5s));
    const std::string log = ReadFolderText(logs);
    EXPECT_NE(log.find("Spawning agent with display: DISPLAY=:90 and xauthority: XAUTHORITY=/tmp/xa"), std::string::npos);
    EXPECT_NE(log.find("User session off - Agent PID: "), std::string::npos) << log;
}

}  // namespace
