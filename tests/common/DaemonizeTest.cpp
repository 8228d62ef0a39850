#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/Daemonize.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool IsDevNull(int fd) {
    struct stat st {}, devNull {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &devNull) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == devNull.st_rdev;
}

bool ClosedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class DaemonizeTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Runs in the death-test child: its parent side must exit 0 at once; the
    // detached side reports what it finds about itself.
    void DaemonizeInChild(bool closeStandardInput = false) const {
        SetPidFilePath((m_tmp.Path() / "vlmdaemon.pid").string());
        if (closeStandardInput) ::close(0);
        Daemonize();
        mode_t mask = ::umask(0);
        std::ostringstream report;
        report << ::getpid() << ' ' << (::getsid(0) == ::getpid()) << ' ' << std::oct << mask << std::dec << ' '
               << IsDevNull(0) << IsDevNull(1) << IsDevNull(2) << ' ' << ClosedOnExec(0) << ClosedOnExec(1)
               << ClosedOnExec(2) << '\n';
        std::string tmpName = (m_tmp.Path() / "report.tmp").string();
        {
            std::ofstream out(tmpName);
            out << report.str();
        }
        std::rename(tmpName.c_str(), (m_tmp.Path() / "report").c_str());
        ::_exit(0);
    }

    std::string WaitForReport() const {
        fs::path report = m_tmp.Path() / "report";
        for (int i = 0; i < 3000 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ReadAll(report);
    }

    TempDir m_tmp{"VLM_DAEMONIZE_TEST_DIR"};
};

TEST_F(DaemonizeTest, ParentExitsZeroAndChildWritesPidFileAndDetaches) {
    EXPECT_EXIT(DaemonizeInChild(), ::testing::ExitedWithCode(0), "");

    std::string report = WaitForReport();
    ASSERT_FALSE(report.empty()) << "the detached process never reported";
    std::istringstream in(report);
    std::string pid, sessionLeader, mask, devNull;
    in >> pid >> sessionLeader >> mask >> devNull;
    EXPECT_EQ(ReadAll(m_tmp.Path() / "vlmdaemon.pid"), pid + "\n");
    EXPECT_EQ(sessionLeader, "1");
    EXPECT_EQ(mask, "27");
    EXPECT_EQ(devNull, "111") << "descriptors 0 to 2 must be taken by /dev/null";
    struct stat st {};
    ASSERT_EQ(::stat((m_tmp.Path() / "vlmdaemon.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A planted link in place of the pid file is not followed; the daemon still starts.
TEST_F(DaemonizeTest, PidFileLinkIsNotFollowed) {
    fs::path target = m_tmp.Path() / "target";
    { std::ofstream(target) << "keep\n"; }
    std::error_code exists;  // the death-test child runs this body again
    fs::create_symlink(target, m_tmp.Path() / "vlmdaemon.pid", exists);
    EXPECT_EXIT(DaemonizeInChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(WaitForReport().empty());
    EXPECT_EQ(ReadAll(target), "keep\n");
}

// Descriptors 0 to 2 must reach the programs the daemon starts even when one
// of them was closed before, so that a child's first file never takes its
// place.
TEST_F(DaemonizeTest, StandardDescriptorsStayInheritedWhenOneWasClosed) {
    EXPECT_EXIT(DaemonizeInChild(true), ::testing::ExitedWithCode(0), "");
    std::istringstream in(WaitForReport());
    std::string pid, sessionLeader, mask, devNull, closedOnExec;
    in >> pid >> sessionLeader >> mask >> devNull >> closedOnExec;
    EXPECT_EQ(devNull, "111");
    EXPECT_EQ(closedOnExec, "000");
}

// Something other than a plain file in place of the pid file (here a FIFO
// that nobody reads) is skipped, not waited on.
TEST_F(DaemonizeTest, PidFileFifoDoesNotStallTheStart) {
    fs::path pidFile = m_tmp.Path() / "vlmdaemon.pid";
    // The death-test child runs this body again and finds the FIFO made.
    if (!fs::exists(pidFile)) {
        ASSERT_EQ(::mkfifo(pidFile.c_str(), 0600), 0);
    }
    EXPECT_EXIT(DaemonizeInChild(), ::testing::ExitedWithCode(0), "");
    std::string report = WaitForReport();
    if (report.empty()) {
        // Release a detached process stuck in its open.
        int fd = ::open(pidFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(report.empty()) << "the detached process blocked on the pid file";
}

// Set in the forked starter only: its detached process is slow to start.
bool g_slowDetachedChild = false;
void DelayDetachedChild() {
    if (g_slowDetachedChild) std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Whoever started the daemon (systemd) reads the pid file as soon as the
// started process has ended: it must be there by then, however slowly the
// detached process gets going. (Forked by hand: a death test would wait for
// the detached process's copy of its output pipe as well.)
TEST_F(DaemonizeTest, ParentExitsOnlyOnceThePidFileIsWritten) {
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        g_slowDetachedChild = true;
        ::pthread_atfork(nullptr, nullptr, DelayDetachedChild);
        DaemonizeInChild();
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && (ended = ::waitpid(starter, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        ::kill(starter, SIGKILL);
        ::waitpid(starter, &status, 0);
        FAIL() << "the starting process did not end";
    }
    const std::string pidText = ReadAll(m_tmp.Path() / "vlmdaemon.pid");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string report = WaitForReport();
    ASSERT_FALSE(report.empty());
    std::istringstream in(report);
    std::string pid;
    in >> pid;
    EXPECT_EQ(pidText, pid + "\n") << "the pid file was not written when the starting process ended";
}

TEST(PidFilePath, DefaultsToVarRun) { EXPECT_EQ(PidFilePath(), "/var/run/vlmdaemon.pid"); }

}  // namespace
