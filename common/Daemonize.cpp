#include "common/Daemonize.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

constexpr mode_t kDaemonUmask = 027;
constexpr mode_t kPidFileMode = 0644;
// How long the parent waits for the detached process to write its pid
// file; a process that takes longer is left to go on alone.
constexpr int kReadyWaitMs = 30000;
constexpr char kReadyByte = 'R';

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

// The parent's side: returns once the child has said it is ready (its pid
// file written), has ended without saying so, or the wait is over.
bool ChildBecameReady(int readEnd) {
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsedMs >= kReadyWaitMs) return true;
        struct pollfd pfd {readEnd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(kReadyWaitMs - elapsedMs));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return true;
        char byte = 0;
        const ssize_t n = ::read(readEnd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && byte == kReadyByte;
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
    // systemd reads the pid file as soon as the started process has ended,
    // so that process waits until its child has written it.
    int ready[2] = {-1, -1};
    // A socket pair rather than a pipe: the child's send cannot raise
    // SIGPIPE (whose handler is not installed yet) if the parent has gone.
    const bool haveReadyPipe = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) == 0;
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("Daemon parent");
        std::exit(1);
    }
    if (pid > 0) {
        // The child owns everything from here; the parent must not run
        // exit handlers on shared state.
        if (!haveReadyPipe) ::_exit(0);
        ::close(ready[1]);
        ::_exit(ChildBecameReady(ready[0]) ? 0 : 1);
    }
    if (haveReadyPipe) ::close(ready[0]);
    ::umask(kDaemonUmask);
    WritePidFile(PidFilePath());
    if (haveReadyPipe) {
        while (::send(ready[1], &kReadyByte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
        ::close(ready[1]);
    }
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
