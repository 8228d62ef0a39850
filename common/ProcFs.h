#pragma once
// What vlmdaemon learns about other processes from /proc: which of them are
// its agents and for which login session, and which DISPLAY and XAUTHORITY
// a session's own processes use. Nothing is kept; every call scans afresh.
// Every scan takes the folder to scan, so that tests can lay out a tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ProcFs {

inline constexpr char kDefaultRoot[] = "/proc";
inline constexpr char kAgentFileName[] = "vlmagent";
inline constexpr char kSessionIdName[] = "XDG_SESSION_ID=";
inline constexpr char kDisplayName[] = "DISPLAY=";
inline constexpr char kXauthorityName[] = "XAUTHORITY=";
inline constexpr char kSidArgument[] = "--sid";
// The files of /proc are small; a larger one is not one of them.
inline constexpr size_t kMaxProcFileSize = 1024 * 1024;

// The whole file, binary; empty when it cannot be opened or read.
std::string ReadStringFromProc(const std::filesystem::path& path);
// As above, nothing when the file is empty or unreadable.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);
// A directory (links and unknown types resolved) whose name is all digits.
bool IsNumericName(const std::filesystem::directory_entry& entry);
// The target of the folder's "exe" link; empty when it cannot be read.
std::filesystem::path ReadExeLink(const std::filesystem::path& processDir);

// The digits after `field` (for example "Uid:") in a status text, where the
// field must start a line; for "Uid:" the real user id. Empty when missing.
std::string_view GetStatusValue(std::string_view status, std::string_view field);
// The value of the NUL-separated entry that starts with `name` (for example
// "DISPLAY="), with the name when includeName is set. Only whole entries
// match: "WAYLAND_DISPLAY=" never answers "DISPLAY=". Empty when missing
// or when the value is empty.
std::string_view GetEntryValue(std::string_view entries, std::string_view name, bool includeName);
// The argument after the argument that equals `option` exactly, in a
// NUL-separated command line; empty when there is none.
std::string_view GetArgumentAfter(std::string_view cmdline, std::string_view option);

struct SessionQuery {
    std::string sid;  // the login session id
    std::string uid;  // its user's id as decimal text
};

// The DISPLAY and XAUTHORITY entries (each with its name, ready for an
// environment) of the first process of the session's user that belongs to
// the session and has both. Both empty when no process has them.
void FindSessionDisplay(const SessionQuery& query, std::string& display, std::string& xauthority,
                        const std::filesystem::path& root = kDefaultRoot);

struct AgentProcess {
    std::string sid;  // the value after "--sid" on its command line
    uid_t uid = 0;    // its real user id
    bool operator==(const AgentProcess&) const = default;
};

// The vlmagent beside this program's own executable.
std::filesystem::path DefaultAgentExecutable();

// Processes whose executable is `agentExecutable` and whose command line
// names a session, by process id.
std::map<int, AgentProcess> FindAgentProcesses(const std::filesystem::path& agentExecutable,
                                               const std::filesystem::path& root = kDefaultRoot);

// The process's start time in clock ticks after boot (field 22 of its
// "stat" file), which tells a process from a later one that got the same
// pid. Nothing when the process is gone or the file is not as expected.
std::optional<uint64_t> ReadStartTime(int pid, const std::filesystem::path& root = kDefaultRoot);

}  // namespace ProcFs
