#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "daemon/Server.h"

namespace {

using namespace std::chrono_literals;

// A listener that either returns at once, throws, or waits for the stop flag.
class ProbeServer : public Server {
public:
    enum class Mode { ReturnAtOnce, Throw, WaitForStop };
    explicit ProbeServer(Mode mode) : m_mode(mode) {}
    ~ProbeServer() override { StopListener(); }

    std::atomic<int> passes{0};

private:
    void Listener() override {
        ++passes;
        if (m_mode == Mode::Throw) {
            throw std::runtime_error("probe");
        }
        while (m_mode == Mode::WaitForStop && m_running) {
            std::this_thread::sleep_for(5ms);
        }
    }
    Mode m_mode;
};

bool WaitUntilStopped(const Server& s) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return !s.IsRunning();
}

}  // namespace

// The guardian and DaemonApp replace a server once IsRunning turns false, so
// a listener that ends by any path, an exception included, must clear it.
TEST(Server, RunningFlagFollowsTheListenerWhateverWayItEnds) {
    for (auto mode : {ProbeServer::Mode::ReturnAtOnce, ProbeServer::Mode::Throw}) {
        ProbeServer s(mode);
        EXPECT_FALSE(s.IsRunning());
        s.StartListener();
        EXPECT_TRUE(WaitUntilStopped(s));
        EXPECT_EQ(s.passes.load(), 1);
    }
}

TEST(Server, StopListenerJoinsAWaitingListenerAndStartIsNotRepeated) {
    ProbeServer s(ProbeServer::Mode::WaitForStop);
    s.StartListener();
    s.StartListener();
    EXPECT_TRUE(s.IsRunning());
    s.StopListener();
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(s.passes.load(), 1);
    s.StopListener();  // a second stop is harmless
}

TEST(Server, RetryableErrors) {
    struct Case {
        int error;
        bool retryable;
    } cases[] = {{EAGAIN, true}, {EWOULDBLOCK, true}, {EINTR, true},       {ECONNRESET, false},
                 {EPIPE, false}, {EBADF, false},      {ETIMEDOUT, false}, {0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(Server::IsRetryableError(c.error), c.retryable) << c.error;
    }
    errno = EINTR;
    EXPECT_TRUE(Server::IsRetryableError());
}
