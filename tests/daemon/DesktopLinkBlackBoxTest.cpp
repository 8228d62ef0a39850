// The desktop link under a technician's day, end to end and on one daemon
// start: Xvfb, the loginctl stand-in, a session of `nobody`, vlmdaemon
// spawning the real vlmagent, the gateway stand-in, and viewers driven line
// by line (tests/support/viewer_linkrows.py) while the test starts, stops,
// kills and signals the agent, and a second active session on a second X
// server. Every row ends with what must hold then: the
// viewer's KeepAlive answered promptly and its desktop showing again; the
// table ends with the daemon stopping in time.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/PipeChannel.h"
#include "common/PipeClient.h"
#include "common/ProcFs.h"
#include "daemon/AgentSpawner.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/DesktopDaemonFixture.h"
#include "tests/support/GatewayStandIn.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/Sanitizers.h"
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
// From the new agent's start to its first whole frame at a viewer that
// waited for it.
constexpr auto kFrameAfterAgentStart = 3s;
// A writer into the agent's channel gives up once the daemon took nothing
// for this long.
constexpr auto kNoProgress = 3s;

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

// What the machine's other users can do to the desktop link, on one daemon
// start: an agent some user starts himself, ends and tagged messages
// written into the agent's channel, an agent held in its restart pause, an
// entry planted at the helper channel's name, a line break in a session's
// XAUTHORITY. Each row ends with a viewer served as it should be.

// The pointer of an X server, as "X Y".
std::string Pointer(const std::string& display) {
    const ProgramResult r = RunProgram(VLM_PYTHON, {VLM_SUPPORT_DIR "/xscreen.py", "pointer", display}, "/");
    return r.exitCode == 0 ? r.out : std::string();
}

size_t ResidentKiB(int pid) {
    std::istringstream status(ProcFs::ReadStringFromProc("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

uintmax_t FolderBytes(const fs::path& folder) {
    uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        total += entry.is_regular_file() ? entry.file_size() : 0;
    }
    return total;
}

std::string AgentCommandFifo(int pid) {
    return std::string(Ipc::kPipePathPrefix) + "ferrowcommand_" + std::to_string(pid) + "2";
}

TEST(DesktopLinkBlackBoxTest, OtherUsersNeitherGetTheLinkNorStallFloodOrDisableTheDaemon) {
    // Writes into the agent's channel while the daemon's end is closed fail
    // instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::string why;
    auto x = XServer::StartXvfb(320, 240, &why);
    if (!x) {
        GTEST_SKIP() << "no X server here: " << why;
    }
    auto theirs = XServer::StartXvfb(200, 150, &why);
    ASSERT_TRUE(theirs) << why;
    DesktopDaemonFixture setUp(kUniqueId, "other-users", kServerId, kServerPassword);
    ASSERT_TRUE(setUp.Ready());
    GatewayStandIn& gateway = setUp.Gateway();
    // The daemon makes its log folder itself.
    const fs::path logs = setUp.Logs() / "own";
    std::vector<std::string> arguments = setUp.DaemonArguments();
    std::replace(arguments.begin(), arguments.end(), setUp.Logs().string(), logs.string());

    // Another user's entries where the helper channel's FIFOs belong, made
    // before the daemon starts.
    const std::string helperFifo = std::string(Ipc::kPipePathPrefix) + "ferrow_helper";
    for (const char* end : {"1", "2"}) {
        fs::remove(helperFifo + end);  // an earlier daemon's, where tests share /tmp
    }
    { std::ofstream(helperFifo + "1") << "not a fifo"; }
    ASSERT_EQ(::mkfifo((helperFifo + "2").c_str(), 0666), 0);
    ASSERT_EQ(::chown((helperFifo + "2").c_str(), 65534, 65534), 0);

    // The desktop is Wayland (no agent of the daemon's); nobody also has a
    // text session, an X server of his own and an agent he started himself.
    LoginctlFixture loginctl;
    const std::string wayland = "ow-" + std::to_string(getpid());
    const std::string tty = "ot-" + std::to_string(getpid());
    const std::string desk = "od-" + std::to_string(getpid());
    const LoginctlFixture::Session waylandDesktop{wayland, "1000", "alice", "active", "wayland"};
    const LoginctlFixture::Session textSession{tty, "65534", "nobody", "active", "tty"};
    loginctl.SetSessions({waylandDesktop, textSession});
    SessionProcess deskSession(desk, x->Display(), "/tmp/no-xauthority\n[error] forged line");
    ASSERT_TRUE(deskSession.Ready());

    DaemonProcess daemon(setUp.Daemon().string(), arguments, setUp.Folder());
    ASSERT_TRUE(daemon.Started());
    ASSERT_FALSE(gateway.WaitForEvent("LINE 1 SOPEN " + std::string(kServerId), 30s).empty()) << daemon.Output();
    Viewers viewers(setUp.Folder(), gateway.ViewerPort(), x->Display());
    ASSERT_TRUE(viewers.Started());
    const fs::path agent = setUp.Agent();
    const auto keepAlive = [&](int viewer) {
        return viewers.Run("keepalive " + std::to_string(viewer) + " " + kKeepAliveSeconds);
    };

    {
        SCOPED_TRACE("the helper channel comes up over another user's entries");
        // The daemon replaces both (the helper would too: it is not asked first).
        ASSERT_TRUE(WaitUntil([&] {
            const std::string log = ReadFolderText(logs);
            return log.find("Removed \"" + helperFifo + "1\"") != std::string::npos &&
                   log.find("Removed \"" + helperFifo + "2\"") != std::string::npos;
        }, 30s)) << ReadFolderText(logs);
        Ipc::PipeClient helper;
        std::vector<uint8_t> answer;
        ASSERT_TRUE(WaitUntil([&] {
            if (!helper.Connect("ferrow_helper")) {
                return false;
            }
            const uint8_t request[4] = {9, 0, 0, 0};
            answer = helper.Send(request, sizeof(request)) ? helper.Receive() : std::vector<uint8_t>{};
            return answer.size() == 4;
        }, 30s)) << ReadFolderText(logs);
        helper.Disconnect();
    }
    {
        SCOPED_TRACE("an agent a user started himself in his text session, while the desktop is Wayland");
        const AgentLaunch byHand{agent, tty, SessionProcess::kNobody, "/tmp", "info", "DISPLAY=" + theirs->Display(),
                                 "XAUTHORITY=/tmp/no-xauthority"};
        struct KillOnExit {
            pid_t pid;
            ~KillOnExit() {
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        } foreign{SpawnAgent(byHand)};
        ASSERT_GT(foreign.pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(AgentCommandFifo(foreign.pid)); }, 30s));
        const std::string pointerBefore = Pointer(theirs->Display());
        ASSERT_FALSE(pointerBefore.empty());

        ASSERT_TRUE(viewers.Run("login")) << ReadFolderText(logs);
        EXPECT_FALSE(viewers.Run("desktop 1 3")) << "no monitor list nor frame from his agent";
        ASSERT_TRUE(viewers.Run("drive 1 30"));
        ASSERT_TRUE(keepAlive(1));
        EXPECT_EQ(Pointer(theirs->Display()), pointerBefore) << "the viewer's mouse never reaches his X server";

        SCOPED_TRACE("the desktop session comes: the viewer gets its desktop, never his agent's");
        loginctl.SetSessions({waylandDesktop, textSession, {desk, "65534", "nobody", "active", "x11"}});
        ASSERT_TRUE(WaitUntil([&] { return AgentPidOf(agent, desk) != 0; }, 30s));
        ASSERT_TRUE(viewers.Run(std::string("desktop 1 ") + kDesktopSeconds)) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(1));
        const std::string log = ReadFolderText(logs);
        EXPECT_THAT(log, HasSubstr("vlmagent process " + std::to_string(foreign.pid)));
        EXPECT_THAT(log, Not(HasSubstr("Agent switch to PID: " + std::to_string(foreign.pid))));
    }
    {
        SCOPED_TRACE("a line break in the session's XAUTHORITY stays in its line; the log is not for others");
        const std::string log = ReadFolderText(logs);
        EXPECT_THAT(log, HasSubstr("XAUTHORITY=/tmp/no-xauthority\\n[error] forged line"));
        EXPECT_THAT(log, Not(HasSubstr("\n[error] forged line")));
        struct stat st {};
        ASSERT_EQ(::stat(logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0750u);
        for (const auto& file : fs::directory_iterator(logs)) {
            ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u) << file.path();
        }
    }
    {
        SCOPED_TRACE("200 end-of-channel words in 2 s written into the agent's channel");
        const int pid = AgentPidOf(agent, desk);
        const std::string before = ReadFolderText(logs);
        const uintmax_t bytesBefore = FolderBytes(logs);
        int fd = -1;
        ASSERT_TRUE(WaitUntil([&] {
            return (fd = ::open(AgentCommandFifo(pid).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
        }, 10s)) << "pid " << pid << " errno " << errno << "\n" << ReadFolderText(logs);
        const uint8_t end[4] = {0, 0, 0, 0};
        for (int i = 0; i < 200; ++i) {
            [[maybe_unused]] const ssize_t n = ::write(fd, end, sizeof(end));
            std::this_thread::sleep_for(10ms);
        }
        ::close(fd);
        const size_t relinks = CountOf(ReadFolderText(logs), "Agent switch to PID: ") -
                               CountOf(before, "Agent switch to PID: ");
        EXPECT_LE(relinks, 10u);
        ::testing::Test::RecordProperty("storm_relinks", static_cast<int>(relinks));
        ASSERT_TRUE(viewers.Run("desktop 1 5 any")) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(1));
        EXPECT_LT(FolderBytes(logs) - bytesBefore, 64u * 1024u);
        ::testing::Test::RecordProperty("storm_log_bytes", static_cast<int>(FolderBytes(logs) - bytesBefore));
    }
    {
        SCOPED_TRACE("100 tagged 1 MiB monitor lists written into the agent's channel, the viewer reading nothing");
        const int pid = AgentPidOf(agent, desk);
        const size_t residentBefore = ResidentKiB(daemon.Pid());
        // Bytes that do not compress, so that each list is as large on the wire.
        std::vector<uint8_t> frame(4 + 4 + (1u << 20) + Ipc::kPipeTagSize);
        std::mt19937 noise(7);
        std::generate(frame.begin(), frame.end(), [&] { return static_cast<uint8_t>(noise()); });
        const uint32_t length = 4 + (1u << 20);
        std::memcpy(frame.data(), &length, 4);
        const uint32_t type = 8;
        std::memcpy(frame.data() + 4, &type, 4);
        Ipc::PipeTag tag{};
        ASSERT_TRUE(Ipc::ComputePipeTag(Ipc::ServerTagKey(), frame.data() + 4, length, tag));
        std::memcpy(frame.data() + 4 + length, tag.data(), tag.size());
        // Written on a thread of its own: the daemon stops reading once the
        // viewer's queue is full, and the writer gives up at its deadline.
        auto writer = std::async(std::launch::async, [&] {
            const int fd = ::open(AgentCommandFifo(pid).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                return 0;
            }
            // Until the daemon has taken nothing for a while.
            auto progress = std::chrono::steady_clock::now();
            int whole = 0;
            for (; whole < 100 && std::chrono::steady_clock::now() - progress < kNoProgress; ++whole) {
                size_t done = 0;
                while (done < frame.size() && std::chrono::steady_clock::now() - progress < kNoProgress) {
                    const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
                    if (n > 0) {
                        done += static_cast<size_t>(n);
                        progress = std::chrono::steady_clock::now();
                    } else {
                        std::this_thread::sleep_for(5ms);
                    }
                }
            }
            ::close(fd);
            return whole;
        });
        size_t residentMost = residentBefore;
        while (writer.wait_for(100ms) != std::future_status::ready) {
            residentMost = std::max(residentMost, ResidentKiB(daemon.Pid()));
        }
        ::testing::Test::RecordProperty("flood_messages_taken", writer.get());
        residentMost = std::max(residentMost, ResidentKiB(daemon.Pid()));
        // ThreadSanitizer's shadow grows with every block the daemon
        // touches, so there the figure measures the checker; AddressSanitizer
        // keeps freed blocks in its quarantine (256 MiB by default), which
        // the lists cycle through, so there the bound is that much wider.
        if (!kUnderThreadSanitizer) {
            const size_t boundKib = (kUnderAddressSanitizer ? 64u + 256u : 64u) * 1024u;
            EXPECT_LT(residentMost - residentBefore, boundKib) << "KiB";
        }
        ::testing::Test::RecordProperty("flood_resident_growth_kib", static_cast<int>(residentMost - residentBefore));
        ::testing::Test::RecordProperty(
            "flood_lists_forwarded",
            static_cast<int>(CountOf(ReadFolderText(logs), "Received monitor info packet from agent - sending out.")));
        ASSERT_TRUE(viewers.Run("login")) << ReadFolderText(logs);
        ASSERT_TRUE(keepAlive(2));
        ASSERT_TRUE(viewers.Run(std::string("desktop 2 ") + kDesktopSeconds + " any")) << ReadFolderText(logs);
        ASSERT_TRUE(viewers.Run("close 1"));
    }
    {
        SCOPED_TRACE("a viewer that logs in while the agent is held in its restart pause");
        ASSERT_TRUE(viewers.Run("close 2"));
        // Four kills in a row, each of an agent that had just started.
        for (int kill = 0; kill < 4; ++kill) {
            int pid = 0;
            ASSERT_TRUE(WaitUntil([&] { return (pid = AgentPidOf(agent, desk)) != 0; }, 30s));
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            ASSERT_TRUE(WaitUntil([&] { return AgentPidOf(agent, desk) != pid; }, 30s));
        }
        ASSERT_TRUE(viewers.Run("login")) << ReadFolderText(logs);
        auto frame = std::async(std::launch::async, [&] { return viewers.Run("desktop 3 40"); });
        std::chrono::steady_clock::time_point started;
        ASSERT_TRUE(WaitUntil([&] {
            started = std::chrono::steady_clock::now();
            return AgentPidOf(agent, desk) != 0;
        }, 40s));
        ASSERT_TRUE(frame.get()) << ReadFolderText(logs);
        // A generous bound for a loaded machine: the desktop follows the new
        // agent's start, not the keeper's next restart time seconds later.
        const auto after = std::chrono::steady_clock::now() - started;
        ::testing::Test::RecordProperty(
            "frame_after_agent_start_ms",
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
        EXPECT_LT(after, kFrameAfterAgentStart)
            << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";
        ASSERT_TRUE(keepAlive(3));
    }

    viewers.Close();
    ASSERT_TRUE(viewers.Wait(20s)) << viewers.Output();
    daemon.CloseInput();
    ASSERT_TRUE(daemon.Wait(DaemonProcess::kStopBound));
    EXPECT_EQ(daemon.ExitCode(), 0) << daemon.Output();
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("runtime error:")));
    EXPECT_THAT(daemon.Output(), Not(HasSubstr("Sanitizer")));
}

}  // namespace
