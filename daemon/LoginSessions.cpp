#include "daemon/LoginSessions.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/CommandRunner.h"
#include "common/Log.h"

// Records of the sessions-map refresh carry that step's name, like those
// of the other steps of agent keeping.
#define LOG_AS_UPDATE(lvl, ...) \
    ::spdlog::default_logger_raw()->log(::spdlog::source_loc{"-", __LINE__, "UpdateSessionsMap"}, lvl, __VA_ARGS__)

namespace {

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        const size_t end = line.find_first_of(" \t\r\n", at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return fields;
}

// A user id above the system range; text that is not a number never is.
bool IsUserUid(const std::string& uid) {
    long value = 0;
    const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    return ec == std::errc() && end == uid.data() + uid.size() && value > LoginSessions::kLastSystemUid;
}

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

bool LoginSessions::IsValidSessionId(std::string_view sid) {
    return !sid.empty() && std::all_of(sid.begin(), sid.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

CommandResult LoginSessions::RunLoginctl(const std::vector<std::string>& arguments) const {
    if (m_keepGoing && !m_keepGoing()) {
        return CommandResult{};
    }
    std::vector<std::string> argv{"loginctl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, kSystemToolDeadline, m_keepGoing);
}

void LoginSessions::Forget() {
    m_table.reset();
    m_answers.clear();
}

std::optional<std::vector<LoginSessions::Listed>> LoginSessions::ListSessions() {
    if (m_table) {
        return m_table;
    }
    // Run without a shell and filtered here: one process per listing
    // instead of a shell, loginctl and awk, and a failing loginctl is told
    // apart from an empty table by its exit status.
    const CommandResult result = RunLoginctl({"--no-legend"});
    if (!result.Succeeded()) {
        return std::nullopt;
    }
    std::vector<Listed> table;
    for (const std::string& line : result.lines) {
        std::vector<std::string> fields = SplitFields(line);
        if (fields.empty()) {
            continue;
        }
        if (fields.size() < 3) {
            LOG_WARNING("Wrong Session/User ID retrieved from system using 'loginctl' command.");
            continue;
        }
        std::string& user = fields[2];
        std::transform(user.begin(), user.end(), user.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (IsUserUid(fields[1]) || Contains(user, kGreeterName)) {
            table.push_back(Listed{fields[0], fields[1], user});
        }
    }
    m_table = table;
    return table;
}

std::optional<std::vector<std::string>> LoginSessions::ShowSession(const std::string& sid, const char* property) {
    const auto key = std::make_pair(sid, std::string(property));
    const auto cached = m_answers.find(key);
    if (cached != m_answers.end()) {
        return cached->second;
    }
    const CommandResult result = RunLoginctl({"show-session", "-p", property, sid});
    if (!result.Succeeded() || result.lines.empty()) {
        // Not kept: the next listing asks again.
        return std::nullopt;
    }
    m_answers[key] = result.lines;
    return result.lines;
}

std::optional<LoginSessions::ActiveSessions> LoginSessions::ListActiveSessions() {
    const auto table = ListSessions();
    if (!table) {
        LOG_WARNING("No sessions found at all (probably error calling loginctl command.");
        return std::nullopt;
    }
    ActiveSessions sessions;
    for (const Listed& listed : *table) {
        const std::string& sid = listed.sid;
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
        sessions[sid] = ActiveSession{listed.uid, Contains(type->front(), "x11")};
    }
    return sessions;
}

std::optional<std::vector<SessionInfo>> LoginSessions::ListSessionRecords(
    const std::function<int(const std::string&)>& agentPid) {
    const auto table = ListSessions();
    if (!table) {
        return std::nullopt;
    }
    std::vector<SessionInfo> records;
    for (const Listed& listed : *table) {
        const std::string& sid = listed.sid;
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
        info.user = listed.user;
        info.sid = sid;
        info.agentPid = agentPid(sid);
        records.push_back(std::move(info));
    }
    return records;
}
