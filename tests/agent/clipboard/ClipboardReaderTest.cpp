// The thread that reads the desktop's clipboard for the daemon, with a
// stand-in for the read itself.

#include "agent/clipboard/ClipboardReader.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Answers recorded in order.
struct Answers {
    std::mutex mutex;
    std::vector<std::string> texts;
    bool accept = true;
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return texts.size();
    }
    ClipboardReader::Answer Answer()
    {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
            return accept;
        };
    }
};

TEST(ClipboardReaderTest, RequestsAreAnsweredInTurnWithWhatEachReadGave)
{
    Answers answers;
    std::atomic<int> reads{0};
    ClipboardReader reader(answers.Answer(), [&](int) { return "text " + std::to_string(++reads); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.Request());
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 3; }));
    EXPECT_EQ(answers.texts, (std::vector<std::string>{"text 1", "text 2", "text 3"}));
}

TEST(ClipboardReaderTest, AStopEndsAReadAtOnceAndLeavesItUnanswered)
{
    Answers answers;
    std::atomic<bool> reading{false};
    auto reader = std::make_unique<ClipboardReader>(answers.Answer(), [&](int wakeFd) {
        reading.store(true);
        pollfd p{wakeFd, POLLIN, 0};
        poll(&p, 1, 60000);  // a read that only a stop ends
        return std::string("late");
    });
    ASSERT_TRUE(reader->Request());
    ASSERT_TRUE(WaitFor([&] { return reading.load(); }));
    // Requests queue up to the limit while the read runs; more are dropped.
    for (unsigned i = 0; i < ClipboardReader::kMaxPending; ++i) EXPECT_TRUE(reader->Request());
    EXPECT_FALSE(reader->Request());
    const auto start = std::chrono::steady_clock::now();
    reader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(answers.Count(), 0u);
}

TEST(ClipboardReaderTest, AFailedAnswerEndsTheReader)
{
    Answers answers;
    answers.accept = false;
    ClipboardReader reader(answers.Answer(), [](int) { return std::string("x"); });
    ASSERT_TRUE(reader.Request());
    ASSERT_TRUE(WaitFor([&] { return answers.Count() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return !reader.Request(); }));
    EXPECT_EQ(answers.Count(), 1u);
}

}  // namespace
