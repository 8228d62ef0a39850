#include "daemon/AgentsKeeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <thread>
#include <utility>

#include "common/CLogger.h"
#include "common/Log.h"
#include "common/PipeChannel.h"
#include "common/TextUtils.h"
#include "daemon/AgentSpawner.h"
#include "session/SessionsMap.h"

namespace {

constexpr std::chrono::milliseconds kStopPoll{50};

bool ServesSession(const ProcFs::AgentProcess& agent, const LoginSessions::ActiveSessions& candidates) {
    const auto it = candidates.find(agent.sid);
    return it != candidates.end() && it->second.uid == std::to_string(agent.uid);
}

// A process that is there and has not begun to exit. A zombie has exited;
// one that is still exiting shows no state for it yet, but has already let
// go of its program, so its exe link no longer reads.
bool Runs(int pid, const std::filesystem::path& procRoot) {
    const auto dir = procRoot / std::to_string(pid);
    std::error_code error;
    if (std::filesystem::read_symlink(dir / "exe", error).empty() || error) {
        return false;
    }
    const auto stat = ProcFs::ReadWholeFile(dir / "stat");
    const size_t close = stat ? stat->rfind(')') : std::string::npos;
    const size_t state = close == std::string::npos ? close : stat->find_first_not_of(' ', close + 1);
    return state != std::string::npos && (*stat)[state] != 'Z' && (*stat)[state] != 'X';
}

}  // namespace

AgentsKeeper::AgentsKeeper(SessionsMap& sessionsMap, Settings settings)
    : m_sessionsMap(sessionsMap), m_settings(std::move(settings)) {}

void AgentsKeeper::UpdateSessionsMap(const std::map<int, std::string>& agents) {
    auto records = m_loginSessions.ListSessionRecords([&agents](const std::string& sid) {
        for (const auto& [pid, agentSid] : agents) {
            if (agentSid == sid) {
                return pid;
            }
        }
        return 0;
    });
    if (!records) {
        return;
    }
    // The start time goes with the pid, so that a user of the entry can
    // tell the agent from a later process that got its pid.
    for (SessionInfo& record : *records) {
        if (record.agentPid > 0) {
            record.agentStart = ProcFs::ReadStartTime(record.agentPid, m_settings.procRoot).value_or(0);
        }
    }
    m_sessionsMap.Update(*records);
}

std::optional<AgentsKeeper::Clock::time_point> AgentsKeeper::NextPassDue() const {
    std::optional<Clock::time_point> due = m_retryAt;
    auto earliest = [&due](Clock::time_point at) {
        if (!due || at < *due) {
            due = at;
        }
    };
    for (const auto& [pid, stopping] : m_stopping) {
        earliest(stopping.killAt);
    }
    if (m_waitingUntil) {
        earliest(*m_waitingUntil);
    }
    return due;
}

std::map<int, std::string> AgentsKeeper::AgentsKeeping() {
    const auto now = m_settings.now();
    m_waitingUntil.reset();
    const auto candidates = m_loginSessions.ListActiveSessions();
    if (candidates) {
        m_retryAt.reset();
        m_retryDelay = kFirstRetryDelay;
    } else {
        m_retryAt = now + m_retryDelay;
        m_retryDelay = std::min(m_retryDelay * 2, kLastRetryDelay);
    }
    auto agents = ProcFs::FindAgentProcesses(m_settings.agentExecutable, m_settings.procRoot);
    ForgetEndedAgents(agents);
    NoteForeignAgents(agents);
    std::erase_if(agents, [this](const auto& entry) { return !IsOurs(entry.first, entry.second); });

    if (!candidates) {
        // No answer is no change: agents already being stopped go on
        // being stopped, all others keep serving.
        std::map<int, std::string> serving;
        for (const auto& [pid, agent] : agents) {
            if (m_stopping.count(pid) != 0) {
                TerminateStale(pid, agent, now);
            } else if (m_serving.count(pid) != 0) {
                serving[pid] = agent.sid;
            }
        }
        m_serving = std::move(serving);
        return m_serving;
    }

    LoginSessions::ActiveSessions missing = *candidates;
    for (const auto& [pid, agent] : agents) {
        const auto it = missing.find(agent.sid);
        if (m_stopping.count(pid) == 0 && it != missing.end() && it->second.uid == std::to_string(agent.uid)) {
            missing.erase(it);
            const auto restart = m_restarts.find(agent.sid);
            if (restart != m_restarts.end() && now - restart->second.started >= kStartedWell) {
                m_restarts.erase(restart);
            }
            continue;
        }
        TerminateStale(pid, agent, now);
    }
    // Sessions that have gone start afresh when they come back.
    std::erase_if(m_restarts, [&](const auto& entry) { return candidates->count(entry.first) == 0; });

    SpawnMissingAgents(missing);

    // Fresh, to see the agents just started; the lower pid of a session
    // serves it, as above.
    std::map<int, std::string> serving;
    std::set<std::string> served;
    for (const auto& [pid, agent] : ProcFs::FindAgentProcesses(m_settings.agentExecutable, m_settings.procRoot)) {
        if (IsOurs(pid, agent) && m_stopping.count(pid) == 0 && ServesSession(agent, *candidates) &&
            served.insert(agent.sid).second) {
            serving[pid] = agent.sid;
        }
    }
    // A session without its agent is looked at again soon, or when its
    // restart delay ends.
    for (const auto& [sid, session] : *candidates) {
        if (!session.x11 || served.count(sid) != 0) {
            continue;
        }
        auto due = now + kRefreshInterval;
        if (const auto restart = m_restarts.find(sid); restart != m_restarts.end()) {
            due = std::max(due, restart->second.nextAllowed);
        }
        // Just started and not serving yet (it has not reached the agent
        // program): looked at again soon, not only when the next start is due.
        for (const auto& [pid, spawned] : m_spawned) {
            if (spawned.sid == sid && now - spawned.at < kSpawnLookFor && m_stopping.count(pid) == 0) {
                due = std::min(due, now + kSpawnLook);
            }
        }
        m_waitingUntil = m_waitingUntil ? std::min(*m_waitingUntil, due) : due;
    }
    m_serving = serving;
    return serving;
}

void AgentsKeeper::TerminateStale(int pid, const ProcFs::AgentProcess& agent, Clock::time_point now) {
    const auto stopping = m_stopping.find(pid);
    if (stopping != m_stopping.end()) {
        if (now < stopping->second.killAt) {
            return;
        }
        LOG_ERROR("Agent PID: {} (session {}) ignored SIGTERM; sending SIGKILL.", pid, LogSafe(agent.sid));
        if (kill(pid, SIGKILL) != 0) {
            LOG_ERROR("Could not kill the agent.");
        }
        // Asked again only if it outlives this too.
        stopping->second.killAt = now + m_settings.stopGrace;
        return;
    }
    LOG_ERROR("User session off - Agent PID: {}; Internal session ID: {}.", pid, LogSafe(agent.sid));
    if (kill(pid, SIGTERM) != 0 && kill(pid, SIGKILL) != 0) {
        LOG_ERROR("Could not kill the agent.");
    } else {
        LOG_INFO("Offline session / unresponsive agent killed.");
    }
    m_stopping[pid] = Stopping{agent.sid, now + m_settings.stopGrace};
}

void AgentsKeeper::SpawnMissingAgents(const LoginSessions::ActiveSessions& candidates) {
    const auto now = m_settings.now();
    for (const auto& [sid, session] : candidates) {
        if (!session.x11) {
            LOG_DEBUG("Display not detected - skipping agent spawn");
            continue;
        }
        const auto restart = m_restarts.find(sid);
        if (restart != m_restarts.end() && now < restart->second.nextAllowed) {
            continue;
        }
        LOG_TRACE("Detecting display from /proc/ 'files'.");
        AgentLaunch launch;
        ProcFs::FindSessionDisplay({sid, session.uid}, launch.display, launch.xauthority, m_settings.procRoot);
        if (launch.display.empty()) {
            continue;
        }
        uid_t uid = 0;
        const std::string& text = session.uid;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
            continue;
        }
        // Both come from a process of the session's user.
        LOG_INFO("Spawning agent with display: {} and xauthority: {}", LogSafe(launch.display),
                 LogSafe(launch.xauthority));
        launch.program = m_settings.agentExecutable;
        launch.sid = sid;
        launch.uid = uid;
        launch.logDir = CLogger::Instance().GetLogDir();
        launch.levelName = CLogger::Instance().GetLevelName();
        const pid_t pid = SpawnAgent(launch);
        if (pid <= 0) {
            continue;
        }
        // Its start time is fixed from the fork on, exec or not: it tells
        // this agent from any later process that gets its pid. One that is
        // gone already is never known (its pid may be another's now); what
        // it left in /tmp goes at once.
        LOG_DEBUG("Agent {} started for session {}", pid, LogSafe(sid));
        if (const auto start = ProcFs::ReadStartTime(pid, m_settings.procRoot)) {
            m_known.insert(pid);
            m_spawned[pid] = Spawned{sid, uid, *start, now};
        } else {
            RemoveAgentFifos(pid);
        }
        Restart& entry = m_restarts[sid];
        entry.started = now;
        entry.nextAllowed = now + entry.delay;
        entry.delay = std::min(entry.delay * 2, kLastRestartDelay);
    }
}

void AgentsKeeper::ForgetEndedAgents(const std::map<int, ProcFs::AgentProcess>& running) {
    for (auto it = m_known.begin(); it != m_known.end();) {
        // One just started may not run the agent program yet: it has ended
        // only once its process is gone.
        const auto spawned = m_spawned.find(*it);
        if (running.count(*it) != 0 ||
            (spawned != m_spawned.end() && Runs(*it, m_settings.procRoot) &&
             ProcFs::ReadStartTime(*it, m_settings.procRoot) == spawned->second.start)) {
            ++it;
            continue;
        }
        RemoveAgentFifos(*it);
        m_stopping.erase(*it);
        m_spawned.erase(*it);
        it = m_known.erase(it);
    }
    std::erase_if(m_stopping, [&](const auto& entry) { return running.count(entry.first) == 0; });
    std::erase_if(m_foreignNoted, [&](int pid) { return running.count(pid) == 0; });
}

bool AgentsKeeper::IsOurs(int pid, const ProcFs::AgentProcess& agent) const {
    const auto it = m_spawned.find(pid);
    return it != m_spawned.end() && it->second.sid == agent.sid && it->second.uid == agent.uid &&
           ProcFs::ReadStartTime(pid, m_settings.procRoot) == it->second.start;
}

void AgentsKeeper::NoteForeignAgents(const std::map<int, ProcFs::AgentProcess>& agents) {
    for (const auto& [pid, agent] : agents) {
        if (!IsOurs(pid, agent) && m_foreignNoted.insert(pid).second) {
            LOG_WARNING("vlmagent process {} (uid {}, session {}) was not started by this daemon; it is never linked.",
                        pid, agent.uid, LogSafe(agent.sid));
        }
    }
}

void AgentsKeeper::RemoveAgentFifos(int pid) {
    bool removed = false;
    for (const char* channel : kAgentChannels) {
        for (const char* end : {"1", "2"}) {
            const std::string path = std::string(Ipc::kPipePathPrefix) + channel + std::to_string(pid) + end;
            struct stat info {};
            // Only a FIFO of that name goes; anything planted there stays.
            if (lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode) && unlink(path.c_str()) == 0) {
                removed = true;
            }
        }
    }
    LOG_DEBUG("Agent {} has ended{}", pid, removed ? "; its channel FIFOs were removed" : "");
}

void AgentsKeeper::KillActiveAgents() {
    // Only the agents this keeper started or judged: a copy of the agent
    // program run by someone else for other ends is none of its business.
    auto ours = [this] {
        auto agents = ProcFs::FindAgentProcesses(m_settings.agentExecutable, m_settings.procRoot);
        std::erase_if(agents, [this](const auto& entry) { return m_known.count(entry.first) == 0; });
        return agents;
    };
    auto agents = ours();
    for (const auto& [pid, agent] : agents) {
        LOG_INFO("Stopping agent PID: {} (session {}).", pid, agent.sid);
        if (kill(pid, SIGTERM) != 0) {
            kill(pid, SIGKILL);
        }
    }
    const auto deadline = Clock::now() + m_settings.stopGrace;
    while (!agents.empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(kStopPoll);
        agents = ours();
    }
    for (const auto& [pid, agent] : agents) {
        LOG_ERROR("Agent PID: {} (session {}) ignored SIGTERM; sending SIGKILL.", pid, agent.sid);
        if (kill(pid, SIGKILL) != 0) {
            LOG_ERROR("Could not kill the agent.");
        }
    }
    // SIGKILL cannot be refused: none of them is left.
    m_spawned.clear();
    ForgetEndedAgents({});
    m_serving.clear();
}
