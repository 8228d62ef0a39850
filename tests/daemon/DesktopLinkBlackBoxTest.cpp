// The desktop link under a technician's day, end to end and on one daemon
// start: Xvfb, the loginctl stand-in, a session of `nobody`, vlmdaemon
// spawning the real vlmagent, the gateway stand-in, and viewers driven line
// by line (tests/support/viewer_linkrows.py) while the test starts, stops,
// kills and signals the agent, and a second active session on a second X
// server. Every row ends with what must hold then: the
// viewer's KeepAlive answered promptly and its desktop showing again; the
// table ends with the daemon stopping in time.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ProcFs.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/DesktopDaemonFixture.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/SessionProcess.h"
#include "tests/support/XServer.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr char kUniqueId[] = "a-b-eu-c-d-l";
constexpr char kServerId[] = "100200303";
constexpr char kServerPassword[] = "server-password";
// Room for a loaded machine; the agent appears in the daemon's map within
// about two guardian refreshes.
constexpr char kDesktopSeconds[] = "20";
constexpr char kKeepAliveSeconds[] = "1";
// Just past the daemon's deadline for a write to the agent.
constexpr char kStoppedSeconds[] = "4";
// Input for the stopped agent between two KeepAlives: a clipboard text
// larger than the channel's FIFO holds.
constexpr char kClipboardBytes[] = "262144";
constexpr int kBackToBackRounds = 6;

// The viewers' driver: one command, one answer line.
class Viewers {
public:
    Viewers(const fs::path& dir, int gatewayPort, const std::string& display)
        : m_process(VLM_PYTHON,
                    {VLM_SUPPORT_DIR "/viewer_linkrows.py", "--unique-id", kUniqueId, "--server-password",
                     kServerPassword, "--gateway-port", std::to_string(gatewayPort), "--display", display},
                    dir) {}

    bool Started() const { return m_process.Started(); }
    std::string Output() const { return m_process.Output(); }

    // The answer to one command ("done N ..."), or the failure with the output so far.
    ::testing::AssertionResult Run(const std::string& command, std::chrono::seconds limit = 60s) {
        const int n = ++m_count;
        if (!m_process.WriteInput(command + "\n")) {
            return ::testing::AssertionFailure() << command << ": the viewers are gone\n" << Output();
        }
        const std::string done = "done " + std::to_string(n) + " ";
        const std::string failed = "FAILED " + std::to_string(n) + ":";
        std::string out;
        if (!WaitUntil([&] {
                out = Output();
                return out.find(done) != std::string::npos || out.find(failed) != std::string::npos;
            }, limit)) {
            return ::testing::AssertionFailure() << command << ": no answer\n" << out;
        }
        const auto at = out.find(done);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure() << command << ":\n" << out.substr(out.find(failed));
        }
        m_last = out.substr(at, out.find('\n', at) - at);
        return ::testing::AssertionSuccess();
    }
    const std::string& Last() const { return m_last; }
    void Close() { m_process.CloseInput(); }
    bool Wait(std::chrono::seconds limit) { return m_process.Wait(limit); }

private:
    DaemonProcess m_process;
    int m_count = 0;
    std::string m_last;
};

int AgentPid(const fs::path& agent) {
    const auto found = ProcFs::FindAgentProcesses(agent);
    return found.empty() ? 0 : found.begin()->first;
}

int AgentPidOf(const fs::path& agent, const std::string& sid) {
    for (const auto& [pid, found] : ProcFs::FindAgentProcesses(agent)) {
        if (found.sid == sid) {
            return pid;
        }
    }
    return 0;
}

// Whether the daemon has had the state of `sid` from the loginctl stand-in
// in a call recorded after call number `from`, counted once the answer was
// changed. The stand-in records a call before it reads the answer, so such
// a call saw the changed one; and the daemon asks one thing at a time, so a
// later call means that answer was read.
bool StateAnsweredSince(const LoginctlFixture& loginctl, size_t from, const std::string& sid) {
    const auto calls = loginctl.Calls();
    for (size_t i = from; i + 1 < calls.size(); ++i) {
        if (calls[i] == "loginctl show-session -p State " + sid) {
            return true;
        }
    }
    return false;
}

TEST(DesktopLinkBlackBoxTest, TheLinkFollowsTheAgentThroughLateStartsRestartsStallsAndSecondViewers) {
    std::string why;
    auto x = XServer::StartXvfb(320, 240, &why);
    if (!x) {
        GTEST_SKIP() << "no X server here: " << why;
    }
    DesktopDaemonFixture setUp(kUniqueId, "desktop-link", kServerId, kServerPassword);
    ASSERT_TRUE(setUp.Ready());
    GatewayStandIn& gateway = setUp.Gateway();
    const fs::path& logs = setUp.Logs();

    // The login session exists, but loginctl does not list it yet: no agent.
    LoginctlFixture loginctl;
    loginctl.SetSessions({});
    const std::string sid = "dl-" + std::to_string(getpid());
    SessionProcess session(sid, x->Display(), "/tmp/no-xauthority");
    ASSERT_TRUE(session.Ready());

    DaemonProcess daemon(setUp.Daemon().string(), setUp.DaemonArguments(), setUp.Folder());
    ASSERT_TRUE(daemon.Started());
    ASSERT_FALSE(gateway.WaitForEvent("LINE 1 SOPEN " + std::string(kServerId), 30s).empty()) << daemon.Output();
    Viewers viewers(setUp.Folder(), gateway.ViewerPort(), x->Display());
    ASSERT_TRUE(viewers.Started());
    const fs::path agent = setUp.Agent();
    const auto keepAlive = [&](int viewer) {
        return viewers.Run("keepalive " + std::to_string(viewer) + " " + kKeepAliveSeconds);
    };
    const auto desktop = [&](int viewer) {
        return viewers.Run("desktop " + std::to_string(viewer) + " " + kDesktopSeconds);
    };

    {
        SCOPED_TRACE("a viewer that logs in before the agent starts");
        ASSERT_TRUE(viewers.Run("login")) << ReadFolderText(logs);
        EXPECT_THAT(viewers.Last(), HasSubstr("session 1 early-images: 0"));
        loginctl.SetSessions({{sid, "65534", "nobody", "active", "x11"}});
        ASSERT_TRUE(WaitUntil([&] { return AgentPid(agent) != 0; }, 30s));
        ASSERT_TRUE(desktop(1)) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(1));
    }
    {
        SCOPED_TRACE("the agent killed mid-frame while the viewer streams");
        const int old = AgentPid(agent);
        ASSERT_TRUE(viewers.Run("drive 1 20"));
        ASSERT_EQ(::kill(old, SIGKILL), 0);
        ASSERT_TRUE(keepAlive(1));
        ASSERT_TRUE(WaitUntil([&] { const int now = AgentPid(agent); return now != 0 && now != old; }, 30s));
        ASSERT_TRUE(desktop(1)) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(1));
    }
    {
        SCOPED_TRACE("an agent switch while the image window is full and the viewer sends CONTROL and IMAGE");
        const int old = AgentPid(agent);
        ASSERT_TRUE(viewers.Run("fill 1 30"));
        ASSERT_TRUE(viewers.Run("drive 1 50"));
        ASSERT_EQ(::kill(old, SIGTERM), 0);
        ASSERT_TRUE(viewers.Run("drive 1 50"));
        ASSERT_TRUE(WaitUntil([&] { const int now = AgentPid(agent); return now != 0 && now != old; }, 30s));
        ASSERT_TRUE(keepAlive(1));
        ASSERT_TRUE(desktop(1)) << ReadFolderText(logs);
    }
    {
        SCOPED_TRACE("the agent stopped during streaming, past the write deadline, then continued");
        const int pid = AgentPid(agent);
        ASSERT_TRUE(viewers.Run("drive 1 5"));
        // A row that fails half-way leaves no stopped agent behind.
        struct Stopped {
            int pid;
            bool done = false;
            ~Stopped() {
                ::kill(pid, SIGCONT);
                if (!done) {
                    ::kill(pid, SIGKILL);
                }
            }
        } stopped{pid};
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(viewers.Run("drive 1 200"));
        // Past the write deadline, with more input for the agent than its
        // channel holds: the session goes on answering at once.
        ASSERT_TRUE(viewers.Run(std::string("pressure 1 ") + kStoppedSeconds + " 1 " + kClipboardBytes))
            << ReadFolderText(logs);
        stopped.done = true;
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        ASSERT_TRUE(keepAlive(1));
        // The link may have lasted (the FIFO took what was sent) or been made again.
        ASSERT_TRUE(viewers.Run(std::string("desktop 1 ") + kDesktopSeconds + " any")) << ReadFolderText(logs);
    }
    {
        SCOPED_TRACE("a second viewer logs in while the first streams");
        ASSERT_TRUE(viewers.Run("drive 1 5"));
        ASSERT_TRUE(viewers.Run("login")) << ReadFolderText(logs);
        EXPECT_THAT(viewers.Last(), HasSubstr("session 2 early-images: 0"));
        ASSERT_TRUE(desktop(2)) << ReadFolderText(logs);  // the newest viewer takes the desktop
        ASSERT_TRUE(keepAlive(1));
        ASSERT_TRUE(viewers.Run("close 2"));
        ASSERT_TRUE(desktop(1)) << ReadFolderText(logs);  // and gives it back when it leaves
    }
    {
        SCOPED_TRACE("sessions back to back");
        ASSERT_TRUE(viewers.Run("close 1"));
        for (int round = 0; round < kBackToBackRounds; ++round) {
            SCOPED_TRACE(round);
            const int number = 3 + round;
            ASSERT_TRUE(viewers.Run("login")) << ReadFolderText(logs);
            EXPECT_THAT(viewers.Last(), HasSubstr("early-images: 0"));
            ASSERT_TRUE(desktop(number)) << ReadFolderText(logs);
            ASSERT_TRUE(viewers.Run("close " + std::to_string(number)));
        }
        ASSERT_TRUE(viewers.Run("login"));
        const int last = 3 + kBackToBackRounds;
        ASSERT_TRUE(desktop(last)) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(last));
    }

    {
        SCOPED_TRACE("two active sessions: the most recently active one is shown, without flapping");
        const int viewer = 3 + kBackToBackRounds;
        const std::string size1 = "320x240";
        const std::string size2 = "400x300";
        // No move of the link within 2 s; the sessions are views 1 and 2.
        const std::string steady = "steady " + std::to_string(viewer) + " 2";
        auto x2 = XServer::StartXvfb(400, 300, &why);
        ASSERT_TRUE(x2) << why;
        const std::string sid2 = "dl2-" + std::to_string(getpid());
        SessionProcess session2(sid2, x2->Display(), "/tmp/no-xauthority");
        ASSERT_TRUE(session2.Ready());
        const LoginctlFixture::Session first{sid, "65534", "nobody", "active", "x11"};
        const LoginctlFixture::Session second{sid2, "65534", "nobody", "active", "x11"};

        // The second session becomes active while the first stays so.
        loginctl.SetSessions({first, second});
        ASSERT_TRUE(WaitUntil([&] { return AgentPidOf(agent, sid2) != 0; }, 30s));
        ASSERT_TRUE(viewers.Run("screen " + std::to_string(viewer) + " " + kDesktopSeconds + " " + size2))
            << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(viewer));

        // Refreshes of the map that change nothing leave the link where it is.
        for (int refresh = 0; refresh < 2; ++refresh) {
            loginctl.SetSessions({first, second});
            const size_t calls = loginctl.Calls().size();
            ASSERT_TRUE(WaitUntil([&] { return StateAnsweredSince(loginctl, calls, sid); }, 30s));
            ASSERT_TRUE(viewers.Run(steady + " 2 " + size2)) << ReadFolderText(logs);
        }

        // The first session leaves the front and comes back: now it is the
        // most recently active one, and the viewer follows it.
        loginctl.SetSessions({{sid, "65534", "nobody", "online", "x11"}, second});
        const size_t calls = loginctl.Calls().size();
        ASSERT_TRUE(WaitUntil([&] { return StateAnsweredSince(loginctl, calls, sid); }, 30s));
        loginctl.SetSessions({first, second});
        ASSERT_TRUE(viewers.Run("screen " + std::to_string(viewer) + " " + kDesktopSeconds + " " + size1))
            << ReadFolderText(logs);
        ASSERT_TRUE(viewers.Run(steady + " 1 " + size1)) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(viewer));

        // The second session ends before its X server goes.
        loginctl.SetSessions({first});
        ASSERT_TRUE(WaitUntil([&] { return AgentPidOf(agent, sid2) == 0; }, 30s));
    }

    viewers.Close();
    ASSERT_TRUE(viewers.Wait(20s)) << viewers.Output();
    daemon.CloseInput();
    EXPECT_TRUE(daemon.Wait(5s)) << "the stop took longer than 5 s";
    ASSERT_TRUE(daemon.Wait(DaemonProcess::kStopBound));
    EXPECT_EQ(daemon.ExitCode(), 0) << daemon.Output();
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("runtime error:")));
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("Sanitizer")));
}

}  // namespace
