#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "common/CLogger.h"
#include "common/IStoppable.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class NamedStoppable : public IStoppable {
public:
    explicit NamedStoppable(std::string name) : m_name(std::move(name)) {}
    void Stop() override { LOG_INFO("Stop {}", m_name); }

private:
    std::string m_name;
};

class PromiseStoppable : public IStoppable {
public:
    void Stop() override {
        if (!m_stopped.exchange(true)) m_promise.set_value();
    }
    std::promise<void> m_promise;
    std::atomic<bool> m_stopped{false};
};

// The registry is process-wide and never shrinks, so every case runs in a
// child process of its own and reports through its log file.
class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    void InitLogger() const { CLogger::Instance().Init(m_dir.string(), 0, 2, "sig"); }

    // "[function] (LEVEL) - message" of every line.
    std::vector<std::string> LoggedRecords() const {
        std::vector<std::string> records;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                size_t pos = line.find("} [");
                records.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
            }
        }
        return records;
    }

    void HandleEachSignalInChild() const {
        InitLogger();
        HandleSignal(SIGTERM);  // nothing registered yet
        NamedStoppable first("first"), second("second");
        AddStoppable(&first);
        AddStoppable(&second);
        HandleSignal(SIGUSR1);  // no callback yet
        SetUsr1Callback([] { LOG_INFO("usr1 callback"); });
        HandleSignal(SIGUSR1);
        HandleSignal(SIGHUP);
        HandleSignal(SIGINT);
        HandleSignal(SIGPIPE);
        HandleSignal(12);
        HandleSignal(SIGTERM);
        std::exit(0);
    }
    void SendRealSignalsInChild() const {
        InitLogger();
        RegisterSignals();
        RegisterSigPipeAndUser();
        PromiseStoppable stoppable;
        AddStoppable(&stoppable);
        std::promise<void> usr1;
        SetUsr1Callback([&usr1] { usr1.set_value(); });

        int fds[2];
        if (::pipe(fds) != 0) std::exit(10);
        std::promise<ssize_t> readResult;
        std::thread reader([&] {
            char c;
            readResult.set_value(::read(fds[0], &c, 1));
        });

        ::kill(::getpid(), SIGPIPE);
        ::kill(::getpid(), SIGUSR1);
        if (usr1.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::exit(11);
        ::kill(::getpid(), SIGTERM);
        if (stoppable.m_promise.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            std::exit(12);
        if (::write(fds[1], "x", 1) != 1) std::exit(13);
        reader.join();
        std::exit(readResult.get_future().get() == 1 ? 0 : 14);
    }

    // As a program's main does: the stop signals held first, the logger's
    // and another thread started meanwhile (they inherit the hold), then each stop signal sent
    // before any handler exists. Each must wait, pending, and the handlers
    // installed later must take SIGTERM the ordinary way.
    void HoldStopSignalsInChild() const {
        HoldStopSignals();
        InitLogger();
        std::promise<void> release;
        std::thread other([future = release.get_future()]() mutable { future.wait(); });
        for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
            if (::kill(::getpid(), signalNumber) != 0) std::exit(20);
        }
        sigset_t pending;
        sigemptyset(&pending);
        if (::sigpending(&pending) != 0) std::exit(21);
        for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
            if (sigismember(&pending, signalNumber) != 1) std::exit(22);
        }
        PromiseStoppable stoppable;
        AddStoppable(&stoppable);
        RegisterSignals();
        const bool stopped =
            stoppable.m_promise.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        release.set_value();
        other.join();
        std::exit(stopped ? 0 : 23);
    }

    TempDir m_tmp{"VLM_SIGNALS_TEST_DIR"};
    const fs::path& m_dir = m_tmp.Path();
};

TEST_F(SignalsTest, HandlingOfEachSignal) {
    EXPECT_EXIT(HandleEachSignalInChild(), ::testing::ExitedWithCode(0), "");

    const std::vector<std::string> expected = {
        "[HandleSignal] (WARNING) - Caught SIGTERM",
        "[HandleSignal] (TRACE) - Done handling SIGTERM",
        "[HandleSignal] (DEBUG) - Caught SIGUSR1",
        "[HandleSignal] (TRACE) - Done handling SIGUSR1",
        "[HandleSignal] (DEBUG) - Caught SIGUSR1",
        "[operator()] (INFO) - usr1 callback",
        "[HandleSignal] (TRACE) - Done handling SIGUSR1",
        "[HandleSignal] (WARNING) - Caught SIGHUP",
        "[HandleSignal] (TRACE) - Done handling SIGHUP",
        "[HandleSignal] (WARNING) - Caught SIGINT",
        "[HandleSignal] (TRACE) - Done handling SIGINT",
        "[HandleSignal] (WARNING) - Caught SIGPIPE",
        "[HandleSignal] (TRACE) - Done handling SIGPIPE",
        "[HandleSignal] (ERROR) - Caught wrong signal: 12",
        "[HandleSignal] (TRACE) - Done handling ?",
        "[HandleSignal] (WARNING) - Caught SIGTERM",
        "[Stop] (INFO) - Stop first",
        "[Stop] (INFO) - Stop second",
        "[HandleSignal] (TRACE) - Done handling SIGTERM",
    };
    EXPECT_EQ(LoggedRecords(), expected);
}

// Real signals reach the handlers through the dispatch thread; SIGPIPE does
// not end the process, and a blocking read on another thread is not broken.
TEST_F(SignalsTest, RealSignalsGoThroughTheDispatchThread) {
    EXPECT_EXIT(SendRealSignalsInChild(), ::testing::ExitedWithCode(0), "");

    auto records = LoggedRecords();
    auto pos = [&](const std::string& r) { return std::find(records.begin(), records.end(), r) - records.begin(); };
    ptrdiff_t pipe = pos("[HandleSignal] (WARNING) - Caught SIGPIPE");
    ptrdiff_t usr1 = pos("[HandleSignal] (DEBUG) - Caught SIGUSR1");
    ptrdiff_t term = pos("[HandleSignal] (WARNING) - Caught SIGTERM");
    ASSERT_LT(term, static_cast<ptrdiff_t>(records.size()));
    EXPECT_LT(pipe, usr1);
    EXPECT_LT(usr1, term);
}

// A stop signal that comes between the start of main and the handlers
// neither ends the program by the default action nor is lost.
TEST_F(SignalsTest, StopSignalsHeldAtTheStartAreHandledOnceRegistered) {
    EXPECT_EXIT(HoldStopSignalsInChild(), ::testing::ExitedWithCode(0), "");

    const auto records = LoggedRecords();
    for (const char* caught : {"[HandleSignal] (WARNING) - Caught SIGHUP", "[HandleSignal] (WARNING) - Caught SIGINT",
                               "[HandleSignal] (WARNING) - Caught SIGTERM"}) {
        EXPECT_NE(std::find(records.begin(), records.end(), caught), records.end()) << caught;
    }
}

TEST(SignalNames, KnownAndUnknown) {
    const std::vector<std::pair<int, std::string>> names = {
        {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGPIPE, "SIGPIPE"},
        {SIGTERM, "SIGTERM"}, {SIGUSR2, "?"},   {0, "?"},             {SIGKILL, "?"}};
    for (const auto& [number, name] : names) EXPECT_EQ(SignalName(number), name) << number;
}

}  // namespace
