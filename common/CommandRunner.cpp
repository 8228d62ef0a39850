#include "common/CommandRunner.h"

#include "common/Log.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct PipeCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) {
            pclose(f);
        }
    }
};

class SpawnFileActions {
public:
    SpawnFileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnFileActions() {
        if (m_ok) {
            posix_spawn_file_actions_destroy(&m_actions);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool Ok() const { return m_ok; }
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
    bool m_ok = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    ~SpawnAttributes() {
        if (m_ok) {
            posix_spawnattr_destroy(&m_attr);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool Ok() const { return m_ok; }
    posix_spawnattr_t* Get() { return &m_attr; }

private:
    posix_spawnattr_t m_attr{};
    bool m_ok = false;
};

bool DescriptorIsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

std::vector<std::string> SplitCommandOutput(std::string_view output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        if (end > start) {
            lines.emplace_back(output.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

using Clock = std::chrono::steady_clock;

// How often the wait for a program's exit looks, at first and at the most:
// a program that closed its output usually ends a moment later.
constexpr std::chrono::milliseconds kFirstExitPoll{1};
constexpr std::chrono::milliseconds kLastExitPoll{50};

enum class Exit { Ended, Running, Lost };

// Waits for the program's end until `end`, or until keepGoing answers false.
Exit WaitForExit(pid_t pid, Clock::time_point end, const std::function<bool()>& keepGoing, int& status) {
    auto pause = kFirstExitPoll;
    for (;;) {
        const pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            return Exit::Ended;
        }
        if (waited < 0 && errno != EINTR) {
            return Exit::Lost;
        }
        const auto now = Clock::now();
        if (now >= end || (keepGoing && !keepGoing())) {
            return Exit::Running;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
        pause = std::min(pause * 2, kLastExitPoll);
    }
}

}  // namespace

bool ExecuteCommand(std::string_view command, std::vector<std::string>& output) {
    output.clear();
    const std::string commandLine(command);
    // "e": the read end must not leak into later children.
    std::unique_ptr<FILE, PipeCloser> stream(popen(commandLine.c_str(), "re"));
    if (!stream) {
        LOG_ERROR("Error (errno={}) executing command: {}", errno, commandLine);
        return false;
    }
    char buffer[kCommandLineChunk];
    for (;;) {
        if (fgets(buffer, sizeof(buffer), stream.get()) == nullptr) {
            // A signal must not cut the output short.
            if (ferror(stream.get()) && errno == EINTR) {
                clearerr(stream.get());
                continue;
            }
            break;
        }
        std::string line(buffer);
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (!line.empty()) {
            output.push_back(std::move(line));
        }
    }
    return true;
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
    return RunCommand(argv, std::chrono::milliseconds::max());
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
    return RunCommand(argv, deadline, {});
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                         const std::function<bool()>& keepGoing) {
    CommandResult result;
    if (argv.empty() || argv.front().empty()) {
        LOG_ERROR("Refusing to run an empty command");
        return result;
    }
    const std::string& program = argv.front();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_ERROR("Error (errno={}) executing command: {}", errno, program);
        return result;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (!actions.Ok() || !attributes.Ok()) {
        LOG_ERROR("Error (errno={}) executing command: {}", ENOMEM, program);
        return result;
    }
    // The output first: when descriptors 0 to 2 were closed, the pipe may
    // sit on one of them.
    int setup = posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO);
    setup |= posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A daemon runs with descriptor 2 closed; the child would otherwise write
    // its complaints into whatever file it opens first.
    if (!DescriptorIsOpen(STDERR_FILENO)) {
        setup |= posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // The caller may block signals or ignore SIGPIPE; the child starts clean.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    setup |= posix_spawnattr_setsigmask(attributes.Get(), &emptyMask);
    setup |= posix_spawnattr_setsigdefault(attributes.Get(), &defaults);
    setup |= posix_spawnattr_setflags(attributes.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (setup != 0) {
        LOG_ERROR("Error (errno={}) executing command: {}", ENOMEM, program);
        return result;
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), actions.Get(), attributes.Get(), args.data(), environ);
    writeEnd.Reset();
    if (rc != 0) {
        LOG_ERROR("Error (errno={}) executing command: {}", rc, program);
        return result;
    }
    result.started = true;

    // One deadline for the whole run: the output, then the exit.
    const bool bounded = deadline != std::chrono::milliseconds::max();
    const auto end = bounded ? Clock::now() + deadline : Clock::time_point::max();
    const auto stop = [&](bool timedOut) {
        // Its output may be held open by a child of its own; the program
        // itself is what was waited for.
        if (timedOut) {
            LOG_WARNING("Command did not end within {} ms and was stopped: {}", deadline.count(), program);
        } else {
            LOG_INFO("Command stopped as its caller stops: {}", program);
        }
        kill(pid, SIGKILL);
        result.timedOut = timedOut;
        result.abandoned = !timedOut;
    };
    bool killed = false;
    char buffer[4096];
    for (;;) {
        if (bounded || keepGoing) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            const auto slice = std::min<long long>(left, keepGoing ? kCommandStopPoll.count() : 60000);
            pollfd pfd{readEnd.Get(), POLLIN, 0};
            const int ready = slice > 0 ? poll(&pfd, 1, static_cast<int>(slice)) : 0;
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 && keepGoing && !keepGoing()) {
                stop(false);
                killed = true;
                break;
            }
            if (ready == 0 && Clock::now() >= end) {
                stop(true);
                killed = true;
                break;
            }
            if (ready <= 0) {
                continue;
            }
        }
        const ssize_t n = read(readEnd.Get(), buffer, sizeof(buffer));
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.Reset();

    int status = 0;
    Exit exit = killed ? Exit::Running : WaitForExit(pid, end, keepGoing, status);
    if (exit == Exit::Running) {
        if (!killed) {
            // It closed its output but goes on running.
            stop(Clock::now() >= end);
        }
        // Killed: it ends at once and is reaped here.
        pid_t waited;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        exit = waited == pid ? Exit::Ended : Exit::Lost;
    }
    if (exit == Exit::Ended) {
        if (WIFEXITED(status)) {
            result.exited = true;
            result.exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    } else {
        LOG_ERROR("Error (errno={}) waiting for command: {}", errno, program);
    }
    result.lines = SplitCommandOutput(result.output);
    return result;
}
