#include "daemon/SessionEndReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comserver/IComServerFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;

// A ComServer whose session-end requests hang until released or until the
// reporter withdraws its keep-running flag, as a silent server does.
class HangingComServerFactory : public IComServerFactory {
public:
    struct HangingRequest : IComServer {
        HangingRequest(HangingComServerFactory& owner, const std::atomic<bool>* keepRunning)
            : m_owner(owner), m_keepRunning(keepRunning) {}
        bool Connect(std::string& /*reply*/) override { return m_owner.Serve(m_keepRunning); }
        void PrepareRequest() override {}
        void AddParameter(std::string_view, std::string_view) override {}
        void AddRawParameter(std::string_view) override {}
        bool InitConnection() override { return true; }
        bool Request(const std::vector<std::string>&, HttpReply&) override { return true; }
        bool Request(const std::string&, const std::string&, HttpReply&) override { return true; }
        HangingComServerFactory& m_owner;
        const std::atomic<bool>* m_keepRunning;
    };

    std::unique_ptr<IComServer> Create(bool, const std::atomic<bool>* keepRunning, InstallType, ComServerOperation,
                                       bool, const std::string&, const std::string&) override {
        return std::make_unique<HangingRequest>(*this, keepRunning);
    }

    bool Serve(const std::atomic<bool>* keepRunning) {
        std::unique_lock lock(mutex);
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        changed.notify_all();
        while (!released && keepRunning->load()) changed.wait_for(lock, 10ms);
        --inFlight;
        const bool sent = released;
        completed += sent ? 1 : 0;
        changed.notify_all();
        return sent;
    }

    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    int maxInFlight = 0;
    int completed = 0;
    bool released = false;
};

// A ComServer that does not answer holds neither the caller nor more than a
// few senders; once it answers, every queued report goes out.
TEST(SessionEndReporterTest, ReportsGoOutInParallelUpToTheCapWithoutBlockingTheCaller) {
    HangingComServerFactory factory;
    SessionEndReporter reporter(&factory);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) reporter.Submit("report " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(factory.mutex);
        return factory.inFlight == static_cast<int>(SessionEndReporter::kMaxInFlight);
    }, 10000ms));
    EXPECT_EQ(reporter.Pending(), 10u);
    factory.Release();
    ASSERT_TRUE(WaitUntil([&] { return reporter.Pending() == 0; }, 10000ms));
    std::lock_guard lock(factory.mutex);
    EXPECT_EQ(factory.completed, 10);
    EXPECT_EQ(factory.maxInFlight, static_cast<int>(SessionEndReporter::kMaxInFlight));
}

// A stop with reports hanging ends after its grace, interrupting the
// requests and saying how many reports were dropped.
TEST(SessionEndReporterTest, StopWithHangingReportsEndsAfterTheGraceAndLogsTheDropped) {
    HangingComServerFactory factory;
    LogCapture log;
    SessionEndReporter reporter(&factory);
    for (int i = 0; i < 6; ++i) reporter.Submit("report");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(factory.mutex);
        return factory.inFlight > 0;
    }, 10000ms));
    const auto start = std::chrono::steady_clock::now();
    reporter.Stop(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(log.Contains("Stopping: 6 session-end reports not sent in time are dropped"));
    reporter.Submit("late");
    EXPECT_TRUE(log.Contains("Session-end report dropped: the daemon is stopping"));
    EXPECT_EQ(reporter.Pending(), 0u);
}

}  // namespace
