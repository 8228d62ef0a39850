#include "common/SelectBreaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <pthread.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    int ReadEnd() const { return fds[0]; }
    void Put() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

void NoOpHandler(int) {}

}  // namespace

TEST(SelectBreakerTest, WaitTellsReadableFromWokenAndTimedOut)
{
    auto breaker = SelectBreaker::Create();
    ASSERT_NE(breaker, nullptr);
    Pipe p;
    EXPECT_FALSE(breaker->Wait(p.ReadEnd(), 0)) << "nothing there yet";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(breaker->Wait(p.ReadEnd(), 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    p.Put();
    EXPECT_TRUE(breaker->Wait(p.ReadEnd()));
    EXPECT_TRUE(breaker->Wait(p.ReadEnd(), 5));
    EXPECT_FALSE(breaker->Wait(-1, 0));
}

TEST(SelectBreakerTest, WakeReleasesAWaiterAndStaysWoken)
{
    auto breaker = SelectBreaker::Create();
    ASSERT_NE(breaker, nullptr);
    Pipe p;
    auto waiting = std::async(std::launch::async, [&] { return breaker->Wait(p.ReadEnd()); });
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    breaker->Wake();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(breaker->IsWoken());
    p.Put();
    EXPECT_FALSE(breaker->Wait(p.ReadEnd())) << "a woken breaker ends every later wait at once";
    for (int i = 0; i < 100000; ++i) {
        breaker->Wake();  // never blocks, even with its pipe full
    }
}

TEST(SelectBreakerTest, SignalsDoNotEndAWait)
{
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = NoOpHandler;  // no SA_RESTART: poll sees EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    auto breaker = SelectBreaker::Create();
    ASSERT_NE(breaker, nullptr);
    Pipe p;
    std::promise<pthread_t> waiter;
    auto waiting = std::async(std::launch::async, [&] {
        waiter.set_value(pthread_self());
        return breaker->Wait(p.ReadEnd());
    });
    const pthread_t thread = waiter.get_future().get();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        pthread_kill(thread, SIGUSR2);
    }
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    p.Put();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    sigaction(SIGUSR2, &old, nullptr);
}
