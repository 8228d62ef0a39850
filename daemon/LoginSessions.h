#pragma once
// The computer's login sessions as loginctl reports them: the sessions that
// qualify for an agent, and the records of the sessions map. loginctl is
// asked through the command runner, so tests put a stand-in first on PATH.
//
// An empty session table is an answer: every session has ended. Only a
// loginctl that cannot be started or fails is "no answer", which changes
// nothing. Answers are kept until Forget: the caller watches logind's
// session folder and forgets them when it changes, so a still machine runs
// no loginctl at all.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/CommandRunner.h"
#include "session/SessionInfo.h"

struct ActiveSession {
    std::string uid;   // the user id as loginctl prints it
    bool x11 = false;  // the session's type is x11
    bool operator==(const ActiveSession&) const = default;
};

class LoginSessions {
public:
    using ActiveSessions = std::map<std::string, ActiveSession>;

    // Sessions of users above this uid and the display manager's greeter
    // (a user name containing this) qualify.
    static constexpr long kLastSystemUid = 999;
    static constexpr std::string_view kGreeterName = "gdm";

    // Session ids reach command lines; only these characters are let through.
    static bool IsValidSessionId(std::string_view sid);

    // The sessions that should have an agent, by session id; nothing when
    // loginctl gave no answer.
    std::optional<ActiveSessions> ListActiveSessions();
    // The records for the sessions map, with the agent of each session from
    // agentPid; nothing when loginctl gave no answer (the map stays as it is).
    std::optional<std::vector<SessionInfo>> ListSessionRecords(const std::function<int(const std::string&)>& agentPid);

    // Drops every kept answer: the next listing asks loginctl again.
    void Forget();
    // Asked before each loginctl and while one runs: once it answers false
    // no loginctl is started and a running one is stopped (no answer).
    void SetKeepGoing(std::function<bool()> keepGoing) { m_keepGoing = std::move(keepGoing); }

private:
    struct Listed {
        std::string sid;
        std::string uid;
        std::string user;  // lower case
    };

    // The qualifying lines of "loginctl --no-legend"; nothing when it failed.
    std::optional<std::vector<Listed>> ListSessions();
    // The output lines of "loginctl show-session -p <property> <sid>";
    // nothing when it failed or printed nothing.
    std::optional<std::vector<std::string>> ShowSession(const std::string& sid, const char* property);

    // Runs loginctl with these arguments, unless told to stop.
    CommandResult RunLoginctl(const std::vector<std::string>& arguments) const;

    std::function<bool()> m_keepGoing;
    std::optional<std::vector<Listed>> m_table;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> m_answers;
};
