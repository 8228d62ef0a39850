#include "daemon/AgentSpawner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <vector>

#include "common/Log.h"
#include "common/UniqueFd.h"

namespace {

// Exit status of a child that gives up; nobody reads it, the agent's
// absence is noticed at the next check.
constexpr int kChildGivesUp = 0;
// Largest group list accepted from the user database.
constexpr int kMaxGroups = 65536;

struct Prepared {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string program;
    int maxFd = 1024;
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

bool Prepare(const AgentLaunch& launch, Prepared& out) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwuid_r(launch.uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) {
        LOG_DEBUG("No user database entry for uid {}; no agent started", launch.uid);
        return false;
    }
    out.uid = launch.uid;
    out.gid = entry.pw_gid;

    int count = 32;
    for (;;) {
        out.groups.resize(static_cast<size_t>(count));
        int asked = count;
        if (getgrouplist(entry.pw_name, entry.pw_gid, out.groups.data(), &asked) >= 0) {
            out.groups.resize(static_cast<size_t>(asked));
            break;
        }
        if (asked <= count || asked > kMaxGroups) {
            LOG_ERROR("Could not list the groups of user {}", entry.pw_name);
            return false;
        }
        count = asked;
    }

    out.program = launch.program.string();
    out.args = {out.program, "--daemon", "--sid", launch.sid, "--logpath", launch.logDir, "--loglevel", launch.levelName};
    out.env = {std::string("USER=") + entry.pw_name, std::string("HOME=") + entry.pw_dir, launch.display,
               launch.xauthority};
    out.argv = Pointers(out.args);
    out.envp = Pointers(out.env);

    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)) {
        out.maxFd = static_cast<int>(limit.rlim_cur);
    }
    return true;
}

// From here to the exec only async-signal-safe calls: the daemon's other
// threads may hold locks (malloc, the logger) that this copy never sees
// released.
[[noreturn]] void BecomeAgent(const Prepared& p) {
    if (setsid() < 0) {
        _exit(kChildGivesUp);
    }
    umask(kAgentUmask);

    // The agent starts with default signal handling and nothing blocked,
    // whatever the daemon's threads had set.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        sigaction(signalNumber, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
        _exit(kChildGivesUp);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (devNull != fd && dup2(devNull, fd) < 0) {
            _exit(kChildGivesUp);
        }
    }
    if (close_range(3, ~0u, 0) != 0) {
        for (int fd = 3; fd < p.maxFd; ++fd) {
            close(fd);
        }
    }

    if (setgroups(p.groups.size(), p.groups.data()) != 0 || setgid(p.gid) != 0 || setuid(p.uid) != 0) {
        _exit(kChildGivesUp);
    }
    // The drop must be for good: no way back to root, and every id is the
    // user's.
    if (setuid(0) != -1 || (p.gid != 0 && setgid(0) != -1) || getuid() != p.uid || geteuid() != p.uid || getgid() != p.gid ||
        getegid() != p.gid) {
        _exit(kChildGivesUp);
    }
    execve(p.program.c_str(), p.argv.data(), p.envp.data());
    _exit(kChildGivesUp);
}

}  // namespace

pid_t SpawnAgent(const AgentLaunch& launch) {
    Prepared prepared;
    if (!launch.program.is_absolute() || !Prepare(launch, prepared)) {
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_ERROR("Error forking to spawn new agent (fork to child - 1st level).");
        return 0;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    const pid_t child = fork();
    if (child < 0) {
        LOG_ERROR("Error forking to spawn new agent (fork to child - 1st level).");
        return 0;
    }
    if (child == 0) {
        // The middle child only forks, reports the agent's pid and leaves,
        // so that init adopts the agent and the daemon never has to reap it.
        const pid_t agent = fork();
        if (agent == 0) {
            BecomeAgent(prepared);
        }
        const int32_t report = agent;
        ssize_t ignored = write(writeEnd.Get(), &report, sizeof(report));
        (void)ignored;
        _exit(0);
    }
    writeEnd.Reset();

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int32_t report = 0;
    ssize_t n;
    while ((n = read(readEnd.Get(), &report, sizeof(report))) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof(report)) || report <= 0) {
        LOG_ERROR("Error forking to spawn new agent (fork to grandchild - 2nd level).");
        return 0;
    }
    return static_cast<pid_t>(report);
}
