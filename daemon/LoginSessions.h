#pragma once
// The computer's login sessions as loginctl reports them: the sessions that
// qualify for an agent, and the records of the sessions map. loginctl is
// asked through the command runner, so tests put a stand-in first on PATH.
//
// A list that comes back empty is taken as "no answer", never as "every
// session ended": a passing loginctl failure must not end every agent.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/SessionInfo.h"

struct ActiveSession {
    std::string uid;   // the user id as loginctl prints it
    bool x11 = false;  // the session's type is x11
    bool operator==(const ActiveSession&) const = default;
};

class LoginSessions {
public:
    using Clock = std::chrono::steady_clock;
    using ActiveSessions = std::map<std::string, ActiveSession>;

    // Sessions of users above uid 999 and the display manager's greeter,
    // printed as "sid uid" and as "user sid".
    static constexpr char kListWithUids[] =
        "loginctl --no-legend | awk '{sid=$1; uid=$2; user=tolower($3); if (uid>999 || user ~ /gdm/) print sid\" \"uid;}'";
    static constexpr char kListWithUsers[] =
        "loginctl --no-legend | awk '{sid=$1; uid=$2; user=tolower($3); if (uid>999 || user ~ /gdm/) print user\" \"sid;}'";
    // One refresh asks each session's state and type for both lists; an
    // answer this young is used again rather than asked twice.
    static constexpr std::chrono::milliseconds kAnswerReuse{500};

    explicit LoginSessions(std::function<Clock::time_point()> now = &Clock::now);

    // Session ids reach command lines; only these characters are let through.
    static bool IsValidSessionId(std::string_view sid);

    // The sessions that should have an agent, by session id; nothing when
    // loginctl gave no list.
    std::optional<ActiveSessions> ListActiveSessions();
    // The records for the sessions map, with the agent of each session from
    // agentPid; nothing when loginctl gave no list (the map stays as it is).
    std::optional<std::vector<SessionInfo>> ListSessionRecords(const std::function<int(const std::string&)>& agentPid);

private:
    // The output lines of "loginctl show-session -p <property> <sid>";
    // nothing when it failed or printed nothing.
    std::optional<std::vector<std::string>> ShowSession(const std::string& sid, const char* property);

    std::function<Clock::time_point()> m_now;
    std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, std::optional<std::vector<std::string>>>>
        m_answers;
};
