#pragma once
// The shell's child process: whom it runs as, starting it as that user with
// its privileges dropped and the drop verified, the daemon's ends of its
// pipes, and ending it with everything it started. Changes with how a
// process is started and owned, never with what the shell prints.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/UniqueFd.h"

// Who the shell runs as, from the password database.
struct ShellUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
};

// The agent of the viewer's login session, whose owner the shell runs as:
// its pid and its start time (clock ticks after boot), which tells it from a
// later process that got the same pid. 0: none, or not known.
struct ShellAgent {
    int pid = 0;
    uint64_t start = 0;
};

class ShellProcess {
public:
    using UserLookup = std::function<std::optional<ShellUser>(uid_t)>;
    using AgentSource = std::function<ShellAgent()>;

    ShellProcess() = default;
    // Ends the shell and its processes.
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    // The password database's entry for `uid`.
    static std::optional<ShellUser> LookUpPasswd(uid_t uid);
    // Root with `adminPrivileges`; otherwise the owner of the session's
    // agent as it runs now, never root. Nothing (logged) when no one fits.
    static std::optional<ShellUser> ResolveUser(bool adminPrivileges, const AgentSource& agentSource,
                                                const std::filesystem::path& procRoot, const UserLookup& lookup);

    // Starts `user`'s shell in a session of its own, its input and output
    // the daemon's non-blocking pipes. False (logged) on failure.
    bool Start(const ShellUser& user);
    // Ends the shell's process group and reaps the shell; closes the pipes.
    void Stop();
    // Asks the shell's children (the running command) to end.
    void TerminateChildren();

    pid_t Pid() const { return m_pid; }
    // The daemon's (write) end of the shell's input; -1 when none.
    int Input() const { return m_toShell.Get(); }
    // The daemon's (read) end of the shell's output; -1 when none.
    int Output() const { return m_fromShell.Get(); }

private:
    std::atomic<pid_t> m_pid{0};
    UniqueFd m_toShell;
    UniqueFd m_fromShell;
};
