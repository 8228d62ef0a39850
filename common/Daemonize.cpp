#include "common/Daemonize.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr mode_t kDaemonUmask = 027;
constexpr mode_t kPidFileMode = 0644;

std::mutex g_pidFileMutex;
std::string& PidFileSetting() {
    static std::string path = kDefaultPidFile;
    return path;
}

// Failures are silent: a daemon without a pid file still runs.
void WritePidFile(const std::string& path) {
    // O_NONBLOCK: a FIFO in its place is skipped instead of waited on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPidFileMode);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char text[32];
        int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
        if (n > 0) WriteAll(fd, std::string_view(text, static_cast<size_t>(n)));
    }
    ::close(fd);
}

// Keeps 0..2 taken, so no later socket or pipe lands on them and no stray
// output of ours or of a child reaches one.
void StandardDescriptorsToDevNull() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        for (int i = 0; i <= 2; ++i) ::close(i);
        return;
    }
    for (int i = 0; i <= 2; ++i) {
        if (fd != i) ::dup2(fd, i);
    }
    if (fd > 2) {
        ::close(fd);
    } else {
        // It landed on a standard descriptor that was closed; that one must
        // stay open in the programs we start.
        ::fcntl(fd, F_SETFD, 0);
    }
}

}  // namespace

void SetPidFilePath(const std::string& path) {
    std::lock_guard lock(g_pidFileMutex);
    PidFileSetting() = path;
}

std::string PidFilePath() {
    std::lock_guard lock(g_pidFileMutex);
    return PidFileSetting();
}

void Daemonize() {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("Daemon parent");
        std::exit(1);
    }
    if (pid > 0) {
        // The child owns everything from here; the parent must not run
        // exit handlers on shared state.
        ::_exit(0);
    }
    ::umask(kDaemonUmask);
    WritePidFile(PidFilePath());
    ::openlog("vlmdaemon", LOG_PID | LOG_NOWAIT, LOG_USER);
    ::syslog(LOG_NOTICE, "Successfully started vlmdaemon");
    if (::setsid() < 0) {
        ::syslog(LOG_ERR, "Could not generate unix session ID for child process");
        std::exit(1);
    }
    if (::chdir(".") < 0) {
        ::syslog(LOG_ERR, "Could not change working directory to");
        std::exit(1);
    }
    StandardDescriptorsToDevNull();
    ::closelog();
}
