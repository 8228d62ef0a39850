// vlmdaemon's end of the helper channel, spoken to by a real pipe client on
// a channel name of the test's own (the fixed name belongs to the helper
// tests and the black-box daemons).

#include "daemon/HelperChannel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/LittleEndian.h"
#include "common/PipeChannel.h"
#include "common/PipeClient.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;

// Bounds for conditions that normally hold at once; never a speed goal.
constexpr auto kPatience = 10s;

std::string UniqueChannel(const char* what) {
    static std::atomic<int> serial{0};
    return "vlm_test_helper_" + std::to_string(getpid()) + "_" + what + "_" + std::to_string(serial++);
}

std::vector<uint8_t> Request(uint32_t value, size_t size = 4) {
    std::vector<uint8_t> r(std::max<size_t>(size, 4), 0);
    StoreLe32(r.data(), value);
    r.resize(size);
    return r;
}

// The FIFOs appear when the server end first connects; until then the
// client's open fails, so it tries again.
bool ConnectClient(Ipc::PipeClient& client, const std::string& channel) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.Connect(channel)) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void RemoveFifos(const std::string& channel) {
    for (const char* end : {"1", "2"}) {
        std::remove((std::string(Ipc::kPipePathPrefix) + channel + end).c_str());
    }
}

// vlmdaemon only logs SIGPIPE; here a write to a helper that has gone must
// fail the same way instead of ending the test program.
class HelperChannelTest : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// Destroys the channel on another thread; true when that ended in time.
bool DestroyedInTime(std::unique_ptr<HelperChannel>& channel) {
    auto done = std::async(std::launch::async, [&] { channel.reset(); });
    return done.wait_for(kPatience) == std::future_status::ready;
}

TEST_F(HelperChannelTest, AnswersRequestNineWithTheReadyCountAndIgnoresEverythingElse) {
    const std::string name = UniqueChannel("answer");
    std::atomic<int> ready{2};
    LogCapture log;
    auto channel = std::make_unique<HelperChannel>([&] { return ready.load(); }, name);
    Ipc::PipeClient helper;
    ASSERT_TRUE(ConnectClient(helper, name));

    ASSERT_TRUE(helper.Send(Request(9)));
    EXPECT_EQ(helper.Receive(), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00}));

    // Requests with no answer; had any been answered, its answer would come
    // before the count asked for next.
    for (const auto& ignored : {Request(5), Request(9, 2), Request(0x109), Request(9, 3)}) {
        ASSERT_TRUE(helper.Send(ignored));
    }
    ready = -1;
    ASSERT_TRUE(helper.Send(Request(9, 8)));  // longer than 4 bytes: the first word counts
    EXPECT_EQ(helper.Receive(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(log.Contains("Received Active Sessions request from helper -> sending 2 as response."));
    EXPECT_TRUE(log.Contains("Received Active Sessions request from helper -> sending -1 as response."));

    EXPECT_TRUE(DestroyedInTime(channel));  // with the helper still connected
}

// A request shorter than its 4-byte word is never read past its end: each
// is exactly as long as it came (the receiver sizes it so), so a weakened
// guard reads beyond the allocation, which AddressSanitizer reports; without
// it, the bytes after the end would decide whether an answer goes out.
TEST_F(HelperChannelTest, RequestsShorterThanTheirWordAreIgnoredWithoutReadingPastTheirEnd) {
    const std::string name = UniqueChannel("short");
    std::atomic<int> ready{0};
    auto channel = std::make_unique<HelperChannel>([&] { return ready.load(); }, name);
    Ipc::PipeClient helper;
    ASSERT_TRUE(ConnectClient(helper, name));
    for (size_t size : {1u, 2u, 3u}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(helper.Send(Request(9, size)));
        ready = static_cast<int>(size);
        ASSERT_TRUE(helper.Send(Request(9)));
        // The first answer is the full request's: the short one got none.
        EXPECT_EQ(helper.Receive(), (std::vector<uint8_t>{static_cast<uint8_t>(size), 0x00, 0x00, 0x00}));
    }
    EXPECT_TRUE(DestroyedInTime(channel));
}

TEST_F(HelperChannelTest, WaitsForTheNextHelperAfterOneGoes) {
    const std::string name = UniqueChannel("next");
    std::atomic<int> asked{0};
    auto channel = std::make_unique<HelperChannel>([&] { return ++asked, 5; }, name);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // A helper that comes back at once may meet the end of the last
        // connection before the channel has closed it: its request finds
        // no reader, or its answer is that end. Like vlmhelper, it then
        // connects again and asks again.
        std::vector<uint8_t> answer;
        for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
            Ipc::PipeClient helper;
            ASSERT_TRUE(ConnectClient(helper, name));
            if (helper.Send(Request(9))) {
                answer = helper.Receive();
            }
            helper.Disconnect();
        }
        EXPECT_EQ(answer, (std::vector<uint8_t>{5, 0, 0, 0}));
    }
    EXPECT_GE(asked.load(), 3);
    EXPECT_TRUE(channel->IsServing());
    EXPECT_TRUE(DestroyedInTime(channel));
}

TEST_F(HelperChannelTest, DestructionWithNoHelperEverConnectedIsPrompt) {
    // Also straight after construction, when the thread may not yet have
    // reached its blocking open.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string name = UniqueChannel("idle");
        auto channel = std::make_unique<HelperChannel>([] { return 0; }, name);
        if (i % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(i));
        }
        ASSERT_TRUE(DestroyedInTime(channel));
        RemoveFifos(name);
    }
}

// Another user's entry at the channel's name (made at boot, or while the
// daemon restarts) must not disable updates: a file or FIFO of his is
// replaced, and what cannot be replaced is tried again until it goes.
TEST_F(HelperChannelTest, APlantedNameIsReplacedOrWaitedOutAndHelpersAreServed) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"regular file", [](const std::string& p) { std::ofstream(p) << "not a fifo"; }},
        {"FIFO of another user", [](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }},
        {"folder, removed later", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueChannel("planted");
        for (const char* end : {"1", "2"}) {
            c.plant(std::string(Ipc::kPipePathPrefix) + name + end);
        }
        LogCapture log;
        auto channel = std::make_unique<HelperChannel>([] { return 3; }, name);
        const bool folder = std::string(c.name).rfind("folder", 0) == 0;
        if (folder) {
            ASSERT_TRUE(WaitUntil([&] { return log.Contains("Error connecting to helper process; trying again."); },
                                  kPatience));
            std::this_thread::sleep_for(1200ms);  // a few retries
            EXPECT_TRUE(channel->IsServing());
            const auto messages = log.Messages();
            EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                    [](const std::string& m) {
                                        return m.rfind("Error connecting to helper process", 0) == 0;
                                    }),
                      1)
                << "one line, not one per attempt";
            for (const char* end : {"1", "2"}) {
                rmdir((std::string(Ipc::kPipePathPrefix) + name + end).c_str());
            }
        }
        Ipc::PipeClient helper;
        ASSERT_TRUE(ConnectClient(helper, name));
        ASSERT_TRUE(helper.Send(Request(9)));
        EXPECT_EQ(helper.Receive(), (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00}));
        EXPECT_TRUE(DestroyedInTime(channel));
        RemoveFifos(name);
    }
}

}  // namespace
