#include "daemon/LoginSessions.h"

#include <algorithm>
#include <cctype>

#include "common/CommandRunner.h"
#include "common/Log.h"

// Records of the sessions-map refresh carry that step's name, like those
// of the other steps of agent keeping.
#define LOG_AS_UPDATE(lvl, ...) \
    ::spdlog::default_logger_raw()->log(::spdlog::source_loc{"-", __LINE__, "UpdateSessionsMap"}, lvl, __VA_ARGS__)

namespace {

// "sid uid" or "user sid": the text before the first space and the rest
// (a line without a space gives the whole line for both).
std::pair<std::string, std::string> SplitPair(const std::string& line) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
        return {line, line};
    }
    std::string second = line.substr(space + 1);
    while (!second.empty() && (second.back() == '\n' || second.back() == '\r')) {
        second.pop_back();
    }
    return {line.substr(0, space), second};
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

LoginSessions::LoginSessions(std::function<Clock::time_point()> now) : m_now(std::move(now)) {}

bool LoginSessions::IsValidSessionId(std::string_view sid) {
    return !sid.empty() && std::all_of(sid.begin(), sid.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::vector<std::string>> LoginSessions::ShowSession(const std::string& sid, const char* property) {
    const auto now = m_now();
    const auto key = std::make_pair(sid, std::string(property));
    const auto cached = m_answers.find(key);
    if (cached != m_answers.end() && now - cached->second.first < kAnswerReuse) {
        return cached->second.second;
    }
    // Old answers go, so that sessions long closed do not pile up here.
    std::erase_if(m_answers, [&](const auto& entry) { return now - entry.second.first >= kAnswerReuse; });

    std::optional<std::vector<std::string>> answer;
    const CommandResult result = RunCommand({"loginctl", "show-session", "-p", property, sid});
    if (result.Succeeded() && !result.lines.empty()) {
        answer = result.lines;
    }
    m_answers[key] = {now, answer};
    return answer;
}

std::optional<LoginSessions::ActiveSessions> LoginSessions::ListActiveSessions() {
    std::vector<std::string> lines;
    const bool ran = ExecuteCommand(kListWithUids, lines);
    if (lines.empty()) {
        if (!ran) {
            LOG_WARNING("No sessions found at all (probably error calling loginctl command.");
        }
        return std::nullopt;
    }
    ActiveSessions sessions;
    for (const std::string& line : lines) {
        if (line.find(' ') == std::string::npos) {
            LOG_WARNING("Wrong Session/User ID retrieved from system using 'loginctl' command.");
            continue;
        }
        auto [sid, uid] = SplitPair(line);
        if (!IsValidSessionId(sid)) {
            LOG_WARNING("Ignoring a session id with unexpected characters from 'loginctl'.");
            continue;
        }
        const auto state = ShowSession(sid, "State");
        if (!state) {
            LOG_ERROR("Error trying to retrieve session status (Session {})", sid);
            continue;
        }
        if (!Contains(state->back(), "online") && !Contains(state->back(), "active")) {
            continue;
        }
        const auto type = ShowSession(sid, "Type");
        if (!type) {
            LOG_ERROR("Error trying to retrieve session type (x11, wayland etc.) (Session {})", sid);
            continue;
        }
        sessions[sid] = ActiveSession{uid, Contains(type->front(), "x11")};
    }
    return sessions;
}

std::optional<std::vector<SessionInfo>> LoginSessions::ListSessionRecords(
    const std::function<int(const std::string&)>& agentPid) {
    std::vector<std::string> lines;
    ExecuteCommand(kListWithUsers, lines);
    if (lines.empty()) {
        return std::nullopt;
    }
    std::vector<SessionInfo> records;
    for (const std::string& line : lines) {
        auto [user, sid] = SplitPair(line);
        if (!IsValidSessionId(sid)) {
            LOG_AS_UPDATE(spdlog::level::warn, "Ignoring a session id with unexpected characters from 'loginctl'.");
            continue;
        }
        SessionInfo info;
        const auto state = ShowSession(sid, "State");
        if (!state) {
            LOG_AS_UPDATE(spdlog::level::err, "Error trying to retrieve session status (Session {})", sid);
            continue;
        }
        if (Contains(state->back(), "online")) {
            info.active = false;
        } else if (Contains(state->back(), "active")) {
            info.active = true;
        } else {
            continue;
        }
        const auto type = ShowSession(sid, "Type");
        if (!type) {
            LOG_AS_UPDATE(spdlog::level::err, "Error trying to retrieve session type (Session {})", sid);
            continue;
        }
        std::string kind = type->back();
        std::transform(kind.begin(), kind.end(), kind.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        info.graphics = Contains(kind, "x11") ? kGraphicsX11 : Contains(kind, "wayland") ? kGraphicsWayland : kGraphicsNone;
        info.user = std::move(user);
        info.sid = sid;
        info.agentPid = agentPid(sid);
        records.push_back(std::move(info));
    }
    return records;
}
