#include "session/shell/ShellProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>

#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/ProcFs.h"

namespace {

constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kDefaultLang[] = "C.UTF-8";
constexpr char kFallbackShell[] = "/bin/bash";
constexpr char kFallbackHome[] = "/";

// Strictly decimal, no sign, fits the type.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(std::string(text));
    if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// The real user id of a process, from the "Uid:" line of its status file:
// a line that starts with it, as the process name, which its owner
// chooses, comes first and may hold such text.
std::optional<uid_t> ProcessOwner(const std::filesystem::path& procRoot, int pid) {
    std::ifstream status(procRoot / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) {
            continue;
        }
        const size_t start = line.find_first_not_of(" \t", 4);
        if (start == std::string::npos) {
            return std::nullopt;
        }
        const size_t end = line.find_first_of(" \t", start);
        return ParseDecimal<uid_t>(std::string_view(line).substr(start, end - start));
    }
    return std::nullopt;
}

std::string EnvOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void CloseOnExecOff(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
}

bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

ShellProcess::~ShellProcess() {
    Stop();
}

std::optional<ShellUser> ShellProcess::LookUpPasswd(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    ShellUser user;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name != nullptr ? found->pw_name : "";
    user.home = found->pw_dir != nullptr ? found->pw_dir : "";
    user.shell = found->pw_shell != nullptr ? found->pw_shell : "";
    return user;
}

std::optional<ShellUser> ShellProcess::ResolveUser(bool adminPrivileges, const AgentSource& agentSource,
                                                   const std::filesystem::path& procRoot, const UserLookup& lookup) {
    uid_t uid = 0;
    if (!adminPrivileges) {
        // Never a root shell by fall-back: without a known owner no shell
        // starts. The agent is asked for now, and its pid counts only while
        // the process there is the one that started at the agent's time: a
        // pid the agent left behind may belong to anyone by now.
        const ShellAgent agent = agentSource ? agentSource() : ShellAgent{};
        if (agent.pid <= 0) {
            LOG_ERROR("No user session to run the shell as -> shell not started.");
            return std::nullopt;
        }
        const auto start = ProcFs::ReadStartTime(agent.pid, procRoot);
        if (!start || agent.start == 0 || *start != agent.start) {
            LOG_ERROR("Process {} is not the session's agent any more -> shell not started.", agent.pid);
            return std::nullopt;
        }
        const auto owner = ProcessOwner(procRoot, agent.pid);
        if (!owner) {
            LOG_ERROR("Cannot read the owner of process {} -> shell not started.", agent.pid);
            return std::nullopt;
        }
        if (*owner == 0) {
            LOG_ERROR("The session's agent runs as root; without admin privileges no shell starts.");
            return std::nullopt;
        }
        uid = *owner;
    }
    auto user = lookup(uid);
    if (!user) {
        if (uid != 0) {
            LOG_ERROR("No password entry for user id {} -> shell not started.", uid);
            return std::nullopt;
        }
        user = ShellUser{0, 0, "root", kFallbackHome, kFallbackShell};
    }
    if (user->shell.empty()) {
        user->shell = kFallbackShell;
    }
    if (user->home.empty()) {
        user->home = kFallbackHome;
    }
    user->uid = uid;
    return user;
}

bool ShellProcess::Start(const ShellUser& user) {
    int toShell[2] = {-1, -1};
    int fromShell[2] = {-1, -1};
    if (::pipe2(toShell, O_CLOEXEC) != 0) {
        toShell[0] = toShell[1] = -1;
    }
    if (toShell[0] >= 0 && ::pipe2(fromShell, O_CLOEXEC) != 0) {
        fromShell[0] = fromShell[1] = -1;
    }
    UniqueFd childIn(toShell[0]);
    UniqueFd daemonOut(toShell[1]);
    UniqueFd daemonIn(fromShell[0]);
    UniqueFd childOut(fromShell[1]);
    if (!childIn.Valid() || !daemonIn.Valid() || !SetNonBlocking(daemonIn.Get()) ||
        !SetNonBlocking(daemonOut.Get())) {
        LOG_ERROR("Failed to set non-blocking mode on pipe output");
        return false;
    }

    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::vector<gid_t> groups(64);
    if (user.uid != 0) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(std::max(count, 0)));
    }
    const std::vector<std::string> environment{
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + user.shell,
        "PATH=" + EnvOr("PATH", kDefaultPath),
        "LANG=" + EnvOr("LANG", kDefaultLang),
    };
    std::vector<char*> envp;
    for (const auto& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    std::string program = user.shell;
    char* argv[] = {program.data(), nullptr};
    const uid_t uid = user.uid;
    const gid_t gid = user.gid;

    const pid_t pid = ::fork();
    if (pid < 0) {
        LOG_ERROR("Cannot start the shell process: {}", errno);
        return false;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // A session of its own, so that ending the shell ends everything
        // it started.
        setsid();
        if (uid != 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                _exit(126);
            }
            if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid || setuid(0) == 0) {
                _exit(126);
            }
        }
        if (dup2(childIn.Get(), STDIN_FILENO) < 0 || dup2(childOut.Get(), STDOUT_FILENO) < 0 ||
            dup2(childOut.Get(), STDERR_FILENO) < 0) {
            _exit(127);
        }
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            CloseOnExecOff(fd);
        }
        if (chdir("/") != 0) {
            _exit(127);
        }
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    m_pid = pid;
    m_toShell = std::move(daemonOut);
    m_fromShell = std::move(daemonIn);
    return true;
}

void ShellProcess::Stop() {
    m_toShell.Reset();
    m_fromShell.Reset();
    const pid_t pid = m_pid.exchange(0);
    if (pid > 0) {
        // The shell leads its own process group: its commands go with it.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ShellProcess::TerminateChildren() {
    const pid_t shell = m_pid;
    if (shell <= 0) {
        return;
    }
    const CommandResult result = RunCommand({"pgrep", "-P", std::to_string(shell)}, kSystemToolDeadline);
    for (const auto& line : result.lines) {
        LOG_INFO("pid1: {}", line);
        const auto pid = ParseDecimal<pid_t>(line);
        if (!pid || *pid <= 0) {
            LOG_ERROR("Unexpected pid: {}", line);
            return;
        }
        const int rc = ::kill(*pid, SIGTERM);
        LOG_INFO("Sending break signal to the shell {} {}", rc, *pid);
    }
}
