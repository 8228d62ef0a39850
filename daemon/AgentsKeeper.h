#pragma once
// Keeps one vlmagent running in every graphical X11 login session and the
// sessions map in step with loginctl. Runs on one thread (SessionsTracker's),
// which calls it when the sessions or the agents change and when
// NextPassDue says so.
//
// Only agents this keeper started serve a session: it knows each by pid
// and start time. A copy of the agent program that someone else runs (any
// local user may) is never linked, ended nor obeyed.
//
// Agents of sessions that are gone get SIGTERM and, when they are still
// there after a grace period, SIGKILL. An agent that dies soon after its
// start is started again after a delay that doubles up to a minute, and the
// channel FIFOs of every agent that has gone are removed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/ProcFs.h"
#include "daemon/LoginSessions.h"

class SessionsMap;

class AgentsKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // A session still waiting for its agent (no display seen yet, a
    // restart delay) is looked at again this often.
    static constexpr std::chrono::milliseconds kRefreshInterval{1000};
    // After loginctl failed, it is asked again after this, doubling up to
    // kLastRetryDelay while it goes on failing.
    static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
    static constexpr std::chrono::milliseconds kLastRetryDelay{300000};
    static constexpr std::chrono::milliseconds kStopGrace{3000};
    static constexpr std::chrono::milliseconds kFirstRestartDelay{1000};
    static constexpr std::chrono::milliseconds kLastRestartDelay{60000};
    // After a start the keeper looks this often, for kSpawnLookFor, until
    // the new agent serves, so that a waiting viewer is linked at once.
    static constexpr std::chrono::milliseconds kSpawnLook{250};
    static constexpr std::chrono::milliseconds kSpawnLookFor{5000};
    // An agent that has run this long has started well; its next restart
    // waits kFirstRestartDelay again.
    static constexpr std::chrono::milliseconds kStartedWell{10000};
    // The agent's two channels; each is two FIFOs named with its pid.
    static constexpr const char* kAgentChannels[] = {"ferrowcommand_", "ferrowimages_"};

    struct Settings {
        std::filesystem::path agentExecutable = ProcFs::DefaultAgentExecutable();
        std::filesystem::path procRoot = ProcFs::kDefaultRoot;
        std::chrono::milliseconds stopGrace = kStopGrace;
        std::function<Clock::time_point()> now = &Clock::now;
    };

    AgentsKeeper(SessionsMap& sessionsMap, Settings settings);
    explicit AgentsKeeper(SessionsMap& sessionsMap) : AgentsKeeper(sessionsMap, Settings{}) {}

    // Passes the login sessions to the sessions map; `agents` (pid to
    // session id) names their agents. A failed loginctl leaves the map as it
    // is; an empty table empties it.
    void UpdateSessionsMap(const std::map<int, std::string>& agents);
    // Ends agents whose session has gone, starts missing ones and returns
    // the agents that serve a session, pid to session id.
    std::map<int, std::string> AgentsKeeping();
    // SIGTERM to every agent this keeper started or found serving or stale,
    // SIGKILL to those still there after the grace.
    void KillActiveAgents();

    // The login sessions may have changed: loginctl is asked again.
    void ForgetSessions() { m_loginSessions.Forget(); }
    // A pass that this answers false for asks loginctl nothing more.
    void SetKeepGoing(std::function<bool()> keepGoing) { m_loginSessions.SetKeepGoing(std::move(keepGoing)); }
    // When a pass is due although nothing changed: an agent's grace after
    // SIGTERM ends, a session waits for its agent, loginctl failed. Nothing
    // when only a change of the sessions or of an agent needs one.
    std::optional<Clock::time_point> NextPassDue() const;
    // The agents this keeper started and that have not been seen to end, by pid.
    const std::set<int>& KnownAgents() const { return m_known; }

private:
    struct Stopping {
        std::string sid;
        Clock::time_point killAt;
    };
    // What the keeper knows of an agent it started.
    struct Spawned {
        std::string sid;
        uid_t uid = 0;
        uint64_t start = 0;  // start time from /proc, taken at the spawn
        Clock::time_point at;
    };
    struct Restart {
        Clock::time_point started;
        Clock::time_point nextAllowed;
        std::chrono::milliseconds delay = kFirstRestartDelay;
    };

    void SpawnMissingAgents(const LoginSessions::ActiveSessions& candidates);
    // The process is the one this keeper started, for that session and user.
    bool IsOurs(int pid, const ProcFs::AgentProcess& agent) const;
    // Logs, once for each, the copies of the agent program this keeper did
    // not start.
    void NoteForeignAgents(const std::map<int, ProcFs::AgentProcess>& agents);
    // SIGTERM now, SIGKILL at the next check after the grace period.
    void TerminateStale(int pid, const ProcFs::AgentProcess& agent, Clock::time_point now);
    // Removes the FIFOs of agents that were there and are gone.
    void ForgetEndedAgents(const std::map<int, ProcFs::AgentProcess>& running);
    static void RemoveAgentFifos(int pid);

    SessionsMap& m_sessionsMap;
    Settings m_settings;
    LoginSessions m_loginSessions;
    // When a session that had no agent at the last pass is looked at again.
    std::optional<Clock::time_point> m_waitingUntil;
    std::optional<Clock::time_point> m_retryAt;
    std::chrono::milliseconds m_retryDelay = kFirstRetryDelay;
    std::map<int, Stopping> m_stopping;
    std::map<std::string, Restart> m_restarts;
    // Agents started: the ones this keeper ends at stop and whose FIFOs it
    // removes when they end.
    std::set<int> m_known;
    std::map<int, Spawned> m_spawned;
    // Foreign copies of the agent program already logged, by pid.
    std::set<int> m_foreignNoted;
    std::map<int, std::string> m_serving;
};
