#include "daemon/AgentsKeeper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/CLogger.h"
#include "common/ProcFs.h"
#include "daemon/AgentSpawner.h"
#include "session/SessionsMap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoginctlFixture.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/SessionProcess.h"
#include "tests/support/TempDir.h"

// These tests start real agents (the stand-in agent of tests/support/agent)
// as `nobody`, for sessions that the loginctl stand-in reports and whose
// display a real `nobody` process carries.

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        parts.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return parts;
}

std::string StatusLine(int pid, const std::string& field) {
    std::istringstream status(ProcFs::ReadStringFromProc("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return line.substr(field.size() + 1);
        }
    }
    return {};
}

bool FifoExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// An agent a test started itself, ended with the test however it ends.
struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
        if (pid > 0) kill(pid, SIGKILL);
    }
};

// A captured message without the line end the sink adds.
std::string Line(std::string message) {
    if (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    return message;
}

size_t CountMessages(const LogCapture& log, const std::string& text) {
    const auto messages = log.Messages();
    return static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return Line(m) == text; }));
}

// How long agents may take to start or end: a bound for a loaded machine,
// not a delay.
constexpr auto kAgentsSettle = 30000ms;

std::string CommandFifo(int pid) {
    return "/tmp/vlm_ipc_pipe_ferrowcommand_" + std::to_string(pid) + "1";
}

class AgentsKeeperTest : public ::testing::Test {
protected:
    AgentsKeeperTest() {
        // `nobody` must be able to run the agent from here.
        fs::permissions(m_bin.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file(VLM_TEST_AGENT, m_agent);
        fs::permissions(m_agent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }
    ~AgentsKeeperTest() override { m_keeper.KillActiveAgents(); }

    // Session ids of this run only, so that parallel runs never meet.
    std::string Sid(const std::string& kind) const { return kind + "-" + std::to_string(getpid()); }

    std::map<int, ProcFs::AgentProcess> Agents() const { return ProcFs::FindAgentProcesses(m_agent); }

    // Waits until the agents of the keeper's program are exactly these sessions.
    bool WaitForAgentSessions(std::vector<std::string> sids) const {
        std::sort(sids.begin(), sids.end());
        return WaitUntil(
            [&] {
                std::vector<std::string> now;
                for (const auto& [pid, agent] : Agents()) {
                    now.push_back(agent.sid);
                }
                std::sort(now.begin(), now.end());
                return now == sids;
            },
            kAgentsSettle);
    }

    // A session of `nobody` with a display, reported by loginctl, and the
    // agent the keeper starts for it; 0 when none started.
    int ServeSession(const std::string& sid, const std::string& display = ":90",
                     const std::string& xauthority = "/tmp/xa") {
        m_sessions.push_back(std::make_unique<SessionProcess>(sid, display, xauthority));
        if (!m_sessions.back()->Ready()) {
            return 0;
        }
        SetSessions({Desktop(sid)});
        m_keeper.AgentsKeeping();
        return WaitForAgentSessions({sid}) ? LowestAgentPid() : 0;
    }

    // A new loginctl answer, and the keeper told that the sessions changed
    // (as the sessions thread does when logind's folder changes).
    void SetSessions(const std::vector<LoginctlFixture::Session>& sessions) {
        m_loginctl.SetSessions(sessions);
        m_keeper.ForgetSessions();
    }
    void SetFailing() {
        m_loginctl.SetFailing();
        m_keeper.ForgetSessions();
    }

    // 0 when none runs: an agent may end between two scans.
    int LowestAgentPid() {
        const auto agents = Agents();
        return agents.empty() ? 0 : agents.begin()->first;
    }

    LoginctlFixture::Session Desktop(const std::string& sid, const std::string& state = "active",
                                     const std::string& type = "x11") const {
        return {sid, "65534", "nobody", state, type};
    }

    TempDir m_bin;
    fs::path m_agent = m_bin.Path() / "vlmagent";
    LoginctlFixture m_loginctl;
    SessionsMap m_map;
    AgentsKeeper::Clock::time_point m_now{std::chrono::hours(1)};
    std::vector<std::unique_ptr<SessionProcess>> m_sessions;
    AgentsKeeper m_keeper{m_map, AgentsKeeper::Settings{m_agent, ProcFs::kDefaultRoot, 300ms, [this] { return m_now; }}};
};

TEST_F(AgentsKeeperTest, AgentRunsAsTheSessionUserWithExactlyItsFourEntries) {
    const std::string sid = Sid("desk");
    const int pid = ServeSession(sid, ":77", "/tmp/xauth-of-nobody");
    ASSERT_GT(pid, 0);

    EXPECT_EQ(StatusLine(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusLine(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusLine(pid, "Groups"), "\t65534 ") << "nobody's own groups, none of the daemon's";
    EXPECT_EQ(StatusLine(pid, "Umask"), "\t0027");
    EXPECT_NE(StatusLine(pid, "PPid"), "\t" + std::to_string(getpid())) << "adopted, not the daemon's child";
    const std::vector<std::string> env = {"USER=nobody", "HOME=/nonexistent", "DISPLAY=:77",
                                          "XAUTHORITY=/tmp/xauth-of-nobody"};
    EXPECT_EQ(SplitNul(ProcFs::ReadStringFromProc("/proc/" + std::to_string(pid) + "/environ")), env);
    const std::vector<std::string> args = {m_agent.string(), "--daemon", "--sid", sid, "--logpath",
                                           CLogger::Instance().GetLogDir(), "--loglevel",
                                           CLogger::Instance().GetLevelName()};
    EXPECT_EQ(SplitNul(ProcFs::ReadStringFromProc("/proc/" + std::to_string(pid) + "/cmdline")), args);
    // Its own session, and no descriptor of ours: 0 to 2 on /dev/null only.
    std::istringstream stat(ProcFs::ReadStringFromProc("/proc/" + std::to_string(pid) + "/stat").substr(
        ProcFs::ReadStringFromProc("/proc/" + std::to_string(pid) + "/stat").rfind(')') + 2));
    std::string state, ppid, pgrp, sessionId;
    stat >> state >> ppid >> pgrp >> sessionId;
    EXPECT_EQ(sessionId, std::to_string(pid));
    // The program's loader (and a sanitizer's start-up) opens files for a
    // while; the stand-in renames itself once that is over.
    ASSERT_TRUE(WaitUntil([&] { return StatusLine(pid, "Name") == "\tagent-waiting"; }, 10000ms));
    auto openFiles = [pid] {
        std::vector<std::string> fds;
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(it->path(), linkError);
            if (!linkError) {
                fds.push_back(it->path().filename().string() + "->" + target.string());
            }
        }
        std::sort(fds.begin(), fds.end());
        return fds;
    };
    const std::vector<std::string> nullOnly = {"0->/dev/null", "1->/dev/null", "2->/dev/null"};
    EXPECT_EQ(openFiles(), nullOnly);

    // Later checks keep it and start no other.
    m_now += 1s;
    const auto serving = m_keeper.AgentsKeeping();
    EXPECT_EQ(serving, (std::map<int, std::string>{{pid, sid}}));
    EXPECT_EQ(Agents().size(), 1u);
}

// The session's values come from a process of its user: a line break in
// them stays inside the one log line.
TEST_F(AgentsKeeperTest, ALineBreakInTheSessionsXauthorityLogsOneLine) {
    LogCapture log;
    ASSERT_GT(ServeSession(Sid("escaped"), ":92", "/tmp/xa\n[error] forged"), 0);
    const auto messages = log.Messages();
    const auto spawning = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("Spawning agent with display: ", 0) == 0;
    });
    ASSERT_NE(spawning, messages.end());
    EXPECT_EQ(Line(*spawning),
              "Spawning agent with display: DISPLAY=:92 and xauthority: XAUTHORITY=/tmp/xa\\n[error] forged");
}

TEST_F(AgentsKeeperTest, OnlyX11SessionsWithADisplayGetAnAgent) {
    const std::string wayland = Sid("wayland");
    const std::string noDisplay = Sid("nodisplay");
    const std::string closing = Sid("closing");
    const std::string otherUser = Sid("otheruser");
    SessionProcess s1(wayland, ":78", "/tmp/xa");
    SessionProcess s2(closing, ":79", "/tmp/xa");
    SessionProcess s3(otherUser, ":80", "/tmp/xa");
    SetSessions({Desktop(wayland, "active", "wayland"), Desktop(noDisplay), Desktop(closing, "closing"),
                            {otherUser, "1000", "alice", "active", "x11"}});
    LogCapture log;
    EXPECT_TRUE(m_keeper.AgentsKeeping().empty());
    EXPECT_TRUE(log.Contains("Display not detected - skipping agent spawn"));
    EXPECT_FALSE(log.Contains("Spawning agent with display: DISPLAY=:80 and xauthority: XAUTHORITY=/tmp/xa"))
        << "the display of another user's process is never taken";
    EXPECT_TRUE(Agents().empty());
}

// Any local user can run the agent program with a session's id: such a
// copy never serves the session (it would get the technician's input),
// whatever its pid, and is not the keeper's to end either.
TEST_F(AgentsKeeperTest, OnlyTheAgentItStartedServesAndItsEndedSessionEndsIt) {
    const std::string sid = Sid("dup");
    const int first = ServeSession(sid);
    ASSERT_GT(first, 0);

    AgentLaunch launch{m_agent, sid, SessionProcess::kNobody, "/tmp", "info", "DISPLAY=:90",
                       "XAUTHORITY=/tmp/xa"};
    KillOnExit byHand{SpawnAgent(launch)};
    ASSERT_GT(byHand.pid, 0);
    ASSERT_TRUE(WaitForAgentSessions({sid, sid}));
    LogCapture log;
    for (int check = 0; check < 2; ++check) {
        m_now += 1s;
        EXPECT_EQ(m_keeper.AgentsKeeping(), (std::map<int, std::string>{{first, sid}}));
    }
    EXPECT_EQ(Agents().count(byHand.pid), 1u) << "not ended";
    EXPECT_EQ(CountMessages(log, "vlmagent process " + std::to_string(byHand.pid) + " (uid 65534, session " + sid +
                                     ") was not started by this daemon; it is never linked."),
              1u)
        << "once, not at every check";

    // The session closes: its agent goes, the other copy stays.
    SetSessions({Desktop(sid, "closing"), Desktop(Sid("other"), "active", "tty")});
    m_now += 1s;
    EXPECT_TRUE(m_keeper.AgentsKeeping().empty());
    EXPECT_TRUE(log.Contains("User session off - Agent PID: " + std::to_string(first) +
                             "; Internal session ID: " + sid + "."));
    EXPECT_TRUE(WaitUntil([&] { return Agents().count(first) == 0; }, kAgentsSettle));
    EXPECT_EQ(Agents().count(byHand.pid), 1u);
}

// A failed loginctl changes nothing; an empty table (it ran and listed no
// session) ends the sessions, in the map too, and their agents.
TEST_F(AgentsKeeperTest, FailedLoginctlKeepsTheAgentsAnEmptyTableEndsThem) {
    const std::string sid = Sid("keep");
    ASSERT_GT(ServeSession(sid), 0);
    m_now += 1s;
    const auto serving = m_keeper.AgentsKeeping();
    ASSERT_EQ(serving.size(), 1u);
    m_keeper.UpdateSessionsMap(serving);
    ASSERT_EQ(m_map.GetAll().size(), 1u);
    EXPECT_EQ(m_map.FindActive().second.agentPid, serving.begin()->first);
    EXPECT_EQ(m_map.FindActive().second.agentStart, ProcFs::ReadStartTime(serving.begin()->first).value_or(1));

    SetFailing();
    m_now += 1s;
    EXPECT_EQ(m_keeper.AgentsKeeping(), serving);
    m_keeper.UpdateSessionsMap(serving);
    EXPECT_EQ(m_map.GetAll().size(), 1u) << "no answer leaves the map as it is";
    EXPECT_EQ(Agents().size(), 1u);
    ASSERT_TRUE(m_keeper.NextPassDue().has_value()) << "a failed loginctl is asked again";

    SetSessions({});
    m_now += 1s;
    LogCapture log;
    const auto after = m_keeper.AgentsKeeping();
    EXPECT_TRUE(after.empty());
    m_keeper.UpdateSessionsMap(after);
    EXPECT_TRUE(m_map.GetAll().empty()) << "no ghost entry with a dead agent";
    EXPECT_TRUE(log.Contains("User session off - Agent PID: " + std::to_string(serving.begin()->first) +
                             "; Internal session ID: " + sid + "."));
    EXPECT_TRUE(WaitForAgentSessions({}));
}

TEST_F(AgentsKeeperTest, AgentIgnoringSigtermIsKilledAfterTheGrace) {
    const std::string sid = Sid("stubborn");
    const int pid = ServeSession(sid);
    ASSERT_GT(pid, 0);
    // Let it install its SIGTERM handling first.
    ASSERT_TRUE(WaitUntil([&] { return StatusLine(pid, "SigIgn").find("4000") != std::string::npos; }, 10000ms));

    SetSessions({Desktop(sid, "closing")});
    m_now += 1s;
    m_keeper.AgentsKeeping();
    m_now += 100ms;
    m_keeper.AgentsKeeping();
    EXPECT_EQ(Agents().size(), 1u) << "SIGTERM ignored, grace not over";
    m_now += 300ms;
    LogCapture log;
    m_keeper.AgentsKeeping();
    EXPECT_TRUE(log.Contains("Agent PID: " + std::to_string(pid) + " (session " + sid + ") ignored SIGTERM; sending SIGKILL."));
    EXPECT_TRUE(WaitForAgentSessions({}));
}

TEST_F(AgentsKeeperTest, AgentDyingAtOnceIsRestartedLaterEachTimeAndItsFifosGo) {
    const std::string sid = Sid("die");
    SessionProcess session(sid, ":84", "/tmp/xa");
    SetSessions({Desktop(sid)});
    LogCapture log;
    auto started = [&] {
        std::vector<int> pids;
        for (const auto& m : log.Messages()) {
            const std::string prefix = "Agent ";
            if (m.rfind(prefix, 0) == 0 && m.find(" started for session " + sid) != std::string::npos) {
                pids.push_back(std::stoi(m.substr(prefix.size())));
            }
        }
        return pids;
    };
    // Each start at the check where it is due: 0, 1, 3 (delays of 1 s, 2 s).
    const std::vector<std::pair<std::chrono::milliseconds, size_t>> checks = {
        {0ms, 1}, {500ms, 1}, {1000ms, 2}, {2900ms, 2}, {3000ms, 3}};
    const auto t0 = m_now;
    size_t startedBefore = 0;
    for (const auto& [at, expected] : checks) {
        m_now = t0 + at;
        m_keeper.AgentsKeeping();
        ASSERT_EQ(started().size(), expected) << "check at " << at.count() << " ms";
        if (started().size() == startedBefore) {
            continue;
        }
        startedBefore = started().size();
        // It made its FIFOs and ended before the next check. One that ended
        // before the keeper's pass was over had them removed at once.
        const int last = started().back();
        const std::string removed = "Agent " + std::to_string(last) + " has ended; its channel FIFOs were removed";
        ASSERT_TRUE(WaitUntil(
            [&] { return (FifoExists(CommandFifo(last)) || log.Contains(removed)) && Agents().empty(); }, 10000ms));
    }
    m_now += 1ms;
    m_keeper.AgentsKeeping();
    for (int pid : started()) {
        EXPECT_FALSE(FifoExists(CommandFifo(pid))) << pid;
        EXPECT_FALSE(FifoExists("/tmp/vlm_ipc_pipe_ferrowimages_" + std::to_string(pid) + "2")) << pid;
    }
}

TEST_F(AgentsKeeperTest, StopEndsEveryAgentEvenOneIgnoringSigterm) {
    const std::string calm = Sid("calm");
    const std::string stubborn = Sid("stubborn");
    SessionProcess s1(calm, ":85", "/tmp/xa");
    SessionProcess s2(stubborn, ":86", "/tmp/xa");
    SetSessions({Desktop(calm), Desktop(stubborn)});
    m_keeper.AgentsKeeping();
    ASSERT_TRUE(WaitForAgentSessions({calm, stubborn}));
    m_keeper.KillActiveAgents();
    EXPECT_TRUE(WaitForAgentSessions({}));

    // A copy of the program that the keeper never started nor judged (no
    // answer from loginctl) is someone else's: it stays.
    SetFailing();
    const std::string foreign = Sid("foreign");
    const AgentLaunch launch{m_agent, foreign, SessionProcess::kNobody, "/tmp", "info", "DISPLAY=:90",
                             "XAUTHORITY=/tmp/xa"};
    KillOnExit guard{SpawnAgent(launch)};
    ASSERT_GT(guard.pid, 0);
    ASSERT_TRUE(WaitForAgentSessions({foreign}));
    m_now += 1s;
    m_keeper.AgentsKeeping();
    m_keeper.KillActiveAgents();
    EXPECT_EQ(Agents().count(guard.pid), 1u);
}

// A pass is due by itself only while something waits: a session without
// its agent, an agent's grace; otherwise only a change brings one.
TEST_F(AgentsKeeperTest, NoPassIsDueWhileNothingWaits) {
    const std::string sid = Sid("due");
    SetSessions({Desktop(sid)});
    m_keeper.AgentsKeeping();
    const auto waiting = m_keeper.NextPassDue();
    ASSERT_TRUE(waiting.has_value()) << "an X11 session with no display yet is looked at again";
    EXPECT_EQ(*waiting, m_now + AgentsKeeper::kRefreshInterval);

    SessionProcess session(sid, ":88", "/tmp/xa");
    ASSERT_TRUE(session.Ready());
    m_now += 1s;
    m_keeper.AgentsKeeping();
    // Not serving yet (it has hardly left the fork): looked for again soon,
    // so that a viewer waiting for it is linked at once.
    const auto afterSpawn = m_keeper.NextPassDue();
    EXPECT_TRUE(!afterSpawn || *afterSpawn <= m_now + AgentsKeeper::kSpawnLook);
    ASSERT_TRUE(WaitForAgentSessions({sid}));
    m_now += 1s;
    const auto serving = m_keeper.AgentsKeeping();
    ASSERT_EQ(serving.size(), 1u);
    EXPECT_EQ(m_keeper.NextPassDue(), std::nullopt);
    EXPECT_EQ(m_keeper.KnownAgents().count(serving.begin()->first), 1u);

    // Its session closes: due again when the grace after SIGTERM ends.
    SetSessions({Desktop(sid, "closing")});
    m_keeper.AgentsKeeping();
    EXPECT_EQ(m_keeper.NextPassDue(), m_now + 300ms);
    EXPECT_TRUE(WaitForAgentSessions({}));
}

}  // namespace
