#include <gtest/gtest.h>

#include "common/CommandRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

struct ShellCase {
    const char* name;
    const char* command;
    Lines expected;
};

// The pipes this process holds open.
std::set<int> OpenPipes() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind("pipe:", 0) == 0) {
            fds.insert(std::stoi(entry.path().filename().string()));
        }
    }
    return fds;
}

// The descriptors of this process that a child would inherit.
std::set<int> InheritableDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
            fds.insert(fd);
        }
    }
    return fds;
}

std::set<int> ToDescriptors(const Lines& lines) {
    std::set<int> fds;
    for (const std::string& line : lines) {
        fds.insert(std::stoi(line));
    }
    return fds;
}

// Reads one "Sig...:" mask of the child's /proc status as a number.
unsigned long long ChildSignalMask(const char* field) {
    const CommandResult r = RunCommand({"grep", field, "/proc/self/status"});
    EXPECT_TRUE(r.Succeeded());
    if (r.lines.size() != 1) {
        ADD_FAILURE() << "no " << field << " line";
        return ~0ULL;
    }
    return std::stoull(r.lines[0].substr(r.lines[0].find_first_of("0123456789abcdef")), nullptr, 16);
}

}  // namespace

TEST(ExecuteCommand, SplitsOutputIntoLinesLikeTheShellPrintsThem) {
    const std::string longLine(2000, 'a');
    const std::vector<ShellCase> cases = {
        {"empty lines dropped", "printf 'a\\n\\nb\\n'", {"a", "b"}},
        {"no output", "true", {}},
        {"unknown command", "no_such_command_vlm_test 2>/dev/null", {}},
        {"carriage return kept", "printf 'x\\r\\n'", {"x\r"}},
        {"last line without newline", "printf 'one\\nlast'", {"one", "last"}},
        {"trailing blank lines", "printf 'a\\n\\n\\n'", {"a"}},
        {"text after a NUL dropped", "printf 'ab\\000cd\\nef\\n'", {"ab", "ef"}},
        {"long line in pieces", "head -c 2000 /dev/zero | tr '\\000' a; echo",
         {std::string(1023, 'a'), std::string(977, 'a')}},
        {"standard error not captured", "echo out; echo err >&2", {"out"}},
        {"exit status ignored", "echo partial; exit 7", {"partial"}},
    };
    for (const ShellCase& c : cases) {
        Lines output = {"stale"};
        EXPECT_TRUE(ExecuteCommand(c.command, output)) << c.name;
        EXPECT_EQ(output, c.expected) << c.name;
    }
}

TEST(ExecuteCommand, ReachesTheStandInsFirstOnPath) {
    StubTools stubs;
    stubs.SetOutput("systemctl_is-active", "active\n");
    Lines output;
    ASSERT_TRUE(ExecuteCommand("systemctl is-active vlmdaemon", output));
    EXPECT_EQ(output, Lines{"active"});
    ASSERT_TRUE(ExecuteCommand("reboot", output));
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(stubs.Calls(), (Lines{"systemctl is-active vlmdaemon", "reboot"}));
}

TEST(ExecuteCommand, ItsPipeIsClosedInOtherChildren) {
    // While one command runs, a child started by another thread must not
    // inherit its pipe: the stream would never see end of file.
    TempFolder tmp;
    const std::string fifo = (tmp.Path() / "gate").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::set<int> before = OpenPipes();

    Lines output;
    bool started = false;
    std::thread runner([&] { started = ExecuteCommand("cat " + fifo, output); });

    std::set<int> added;
    for (int i = 0; i < 500 && added.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int fd : OpenPipes()) {
            if (before.count(fd) == 0) {
                added.insert(fd);
            }
        }
    }
    EXPECT_FALSE(added.empty());
    for (int fd : added) {
        const int flags = fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags == -1 || (flags & FD_CLOEXEC) != 0) << "descriptor " << fd << " is inherited";
    }
    {
        std::ofstream gate(fifo);
        gate << "released\n";
    }
    runner.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(output, Lines{"released"});
}

TEST(RunCommand, ReportsHowTheProgramEnded) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool started;
        bool exited;
        int exitStatus;
        int signal;
        Lines lines;
    };
    const std::vector<Case> cases = {
        {"success", {"sh", "-c", "echo a; echo; echo b"}, true, true, 0, 0, {"a", "b"}},
        {"failure status", {"sh", "-c", "echo partial; exit 3"}, true, true, 3, 0, {"partial"}},
        {"killed", {"sh", "-c", "kill -TERM $$"}, true, false, -1, SIGTERM, {}},
        {"not found", {"no-such-program-vlm-test"}, false, false, -1, 0, {}},
        {"missing path", {"/nonexistent/vlm/tool"}, false, false, -1, 0, {}},
        {"empty argv", {}, false, false, -1, 0, {}},
        {"empty program", {""}, false, false, -1, 0, {}},
        {"standard input is empty", {"cat"}, true, true, 0, 0, {}},
    };
    for (const Case& c : cases) {
        const CommandResult r = RunCommand(c.argv);
        EXPECT_EQ(r.started, c.started) << c.name;
        EXPECT_EQ(r.exited, c.exited) << c.name;
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.name;
        EXPECT_EQ(r.signal, c.signal) << c.name;
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.Succeeded(), c.started && c.exited && c.exitStatus == 0) << c.name;
    }
}

TEST(RunCommand, AHungToolIsStoppedAtItsDeadline) {
    // Without the deadline this waits ten minutes and the test runner's
    // own time-out fails it.
    const CommandResult hung = RunCommand({"sh", "-c", "echo early; exec sleep 600"}, std::chrono::milliseconds(300));
    EXPECT_TRUE(hung.started);
    EXPECT_TRUE(hung.timedOut);
    EXPECT_FALSE(hung.exited);
    EXPECT_EQ(hung.signal, SIGKILL);
    EXPECT_FALSE(hung.Succeeded());
    EXPECT_EQ(hung.lines, Lines{"early"});

    const CommandResult prompt = RunCommand({"sh", "-c", "echo a; exit 4"}, std::chrono::seconds(30));
    EXPECT_FALSE(prompt.timedOut);
    EXPECT_TRUE(prompt.exited);
    EXPECT_EQ(prompt.exitStatus, 4);
    EXPECT_EQ(prompt.lines, Lines{"a"});
}

// A tool that closes its output and goes on running, or one whose caller
// stops meanwhile: the run ends at its deadline, or at once, with the tool
// killed and reaped.
TEST(RunCommand, AToolThatClosedItsOutputIsKilledAndReapedAtTheDeadlineOrTheStop) {
    TempDir dir;
    const std::string pidFile = (dir.Path() / "pid").string();
    const std::vector<std::string> argv{"sh", "-c", "echo $$ > \"$0\"; echo out; exec >&-; exec sleep 600", pidFile};
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;
        bool stopAtOnce;
    };
    const Case cases[] = {{"deadline", std::chrono::milliseconds(300), false},
                          {"caller stops", std::chrono::hours(1), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pidFile);
        std::atomic<bool> going{true};
        const CommandResult r = RunCommand(argv, c.deadline, [&] {
            // Once the tool has written its pid, the caller stops.
            if (c.stopAtOnce && std::filesystem::exists(pidFile)) {
                going = false;
            }
            return going.load();
        });
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.timedOut, !c.stopAtOnce);
        EXPECT_EQ(r.abandoned, c.stopAtOnce);
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_FALSE(r.Succeeded());
        EXPECT_EQ(r.lines, Lines{"out"});
        int pid = 0;
        std::ifstream(pidFile) >> pid;
        ASSERT_GT(pid, 0);
        // Reaped: not even a zombie is left under its pid.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(RunCommand, PassesArgumentsVerbatimWithoutAShell) {
    StubTools stubs;
    const std::string hostile = "a b; touch pwned $(id) `id` 'q' \"d\" > x | y & z";
    const CommandResult echo = RunCommand({"printf", "%s\\n", hostile});
    ASSERT_TRUE(echo.Succeeded());
    EXPECT_EQ(echo.output, hostile + "\n");

    const CommandResult stub = RunCommand({"dpkg", "-i", "/tmp/pkg dir/it's.deb", ""});
    ASSERT_TRUE(stub.Succeeded());
    EXPECT_EQ(stubs.Calls(), Lines{"dpkg -i '/tmp/pkg dir/it'\\''s.deb' ''"});
    EXPECT_FALSE(std::filesystem::exists(stubs.Folder() / "pwned"));
}

TEST(RunCommand, StandInAnswersWithFixtureOutputAndStatus) {
    StubTools stubs;
    stubs.SetOutput("gpg_--verify", "[GNUPG:] GOODSIG\n");
    stubs.SetExitStatus("gpg_--verify", 2);
    stubs.SetOutput("gpg", "generic\n");
    const CommandResult verify = RunCommand({"gpg", "--verify", "x.sig"});
    EXPECT_TRUE(verify.exited);
    EXPECT_EQ(verify.exitStatus, 2);
    EXPECT_EQ(verify.lines, Lines{"[GNUPG:] GOODSIG"});
    const CommandResult other = RunCommand({"gpg", "--list-keys"});
    EXPECT_TRUE(other.Succeeded());
    EXPECT_EQ(other.lines, Lines{"generic"});
}

TEST(RunCommand, ReadsOutputLargerThanThePipeHolds) {
    const CommandResult r = RunCommand({"head", "-c", "1048576", "/dev/zero"});
    ASSERT_TRUE(r.Succeeded());
    EXPECT_EQ(r.output.size(), 1048576u);
}

TEST(RunCommand, ChildStartsWithCleanSignalsAndNoDescriptorOfOurs) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t oldMask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

    const unsigned long long ignored = ChildSignalMask("SigIgn");
    const unsigned long long blocked = ChildSignalMask("SigBlk");

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(blocked, 0u);

    const std::set<int> before = InheritableDescriptors();
    const CommandResult r = RunCommand({"sh", "-c", "ls /proc/$$/fd; :"});
    ASSERT_TRUE(r.Succeeded());
    for (int fd : ToDescriptors(r.lines)) {
        EXPECT_TRUE(fd <= 2 || before.count(fd) != 0) << "leaked descriptor " << fd;
    }
}

TEST(RunCommand, LogsAProgramThatCannotStart) {
    LogCapture log;
    EXPECT_FALSE(RunCommand({"no-such-program-vlm-test"}).started);
    EXPECT_TRUE(log.Contains("Error (errno=2) executing command: no-such-program-vlm-test"));
}

TEST(StandIns, TestsFindThemBeforeTheRealTools) {
    // CTest puts the stand-ins first on PATH for every test; run alone, the
    // test does it itself.
    std::optional<StubTools> own;
    const char* path = std::getenv("PATH");
    const std::string bin = std::string(VLM_SUPPORT_DIR) + "/bin";
    if (path == nullptr || std::string(path).rfind(bin + ":", 0) != 0) {
        own.emplace();
    }
    for (const char* tool : {"loginctl", "systemctl", "reboot", "shutdown", "apt", "dpkg", "rpm", "yum", "zypper", "gpg"}) {
        const CommandResult r = RunCommand({"sh", "-c", std::string("command -v ") + tool});
        ASSERT_TRUE(r.Succeeded()) << tool;
        EXPECT_EQ(r.lines, Lines{bin + "/" + tool}) << tool;
    }
}

// The daemon's threads run tools at the same time (loginctl from the
// sessions thread, systemctl from the periodic task); each call's record
// stays one whole line.
TEST(StandIns, CallsAtTheSameTimeEachRecordAWholeLine) {
    StubTools stubs;
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const char* tool = t % 2 == 0 ? "systemctl" : "loginctl";
            for (int i = 0; i < kCallsEach; ++i) {
                EXPECT_TRUE(RunCommand({tool, "--no-block", "restart", "unit " + std::to_string(t)}).Succeeded());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const Lines calls = stubs.Calls();
    EXPECT_EQ(calls.size(), static_cast<size_t>(kThreads * kCallsEach));
    for (const auto& call : calls) {
        EXPECT_TRUE(call == "systemctl --no-block restart 'unit 0'" || call == "systemctl --no-block restart 'unit 2'" ||
                    call == "loginctl --no-block restart 'unit 1'" || call == "loginctl --no-block restart 'unit 3'")
            << call;
    }
}

TEST(RunCommand, WorksInADaemonWithStandardDescriptorsClosed) {
    // A daemonized process has descriptors 0 to 2 closed, so the output pipe
    // lands on them; the child must still write its output into the pipe.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        const CommandResult r = RunCommand({"sh", "-c", "echo out; echo err >&2; ls /proc/$$/fd; :"});
        int status = 0;
        if (!r.Succeeded()) {
            status |= 1;
        }
        if (r.lines.empty() || r.lines.front() != "out") {
            status |= 2;
        }
        // Standard input and error are open (on /dev/null), and what goes to
        // standard error stays out of the output.
        std::set<int> fds;
        for (size_t i = 1; i < r.lines.size(); ++i) {
            fds.insert(std::atoi(r.lines[i].c_str()));
        }
        if (fds.count(0) == 0 || fds.count(1) == 0 || fds.count(2) == 0 ||
            std::find(r.lines.begin(), r.lines.end(), "err") != r.lines.end()) {
            status |= 4;
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
