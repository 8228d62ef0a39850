#include "session/ChunkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <thread>

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

std::vector<size_t> DrainSizes(ChunkQueue& q)
{
    std::vector<size_t> sizes;
    while (q.ChunkCount() > 0) {
        sizes.push_back(q.Pop().size());
    }
    return sizes;
}

}  // namespace

TEST(ChunkQueueTest, SplitsPushesIntoChunksAndFillsTheLastOneFirst)
{
    struct Case {
        const char* name;
        std::vector<size_t> pushes;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {
        {"last chunk 4000 then 10000", {4000, 10000}, {4096, 4096, 4096, 1712}},
        {"length word joins its packet", {4, 100}, {104}},
        {"exact chunk then one byte", {4096, 1}, {4096, 1}},
        {"empty push is ignored", {0, 5, 0}, {5}},
        {"large push alone", {8192}, {4096, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkQueue q;
        for (size_t n : c.pushes) {
            auto data = Bytes(n);
            q.Push(data.data(), data.size());
        }
        EXPECT_EQ(DrainSizes(q), c.chunks);
        EXPECT_EQ(q.QueuedBytes(), 0u);
    }
}

TEST(ChunkQueueTest, KeepsByteOrderAcrossChunkBoundaries)
{
    ChunkQueue q;
    auto a = Bytes(3000, 0);
    auto b = Bytes(6000, 77);
    q.Push(a.data(), a.size());
    q.Push(b.data(), b.size());
    std::vector<uint8_t> out;
    while (q.ChunkCount() > 0) {
        auto chunk = q.Pop();
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    std::vector<uint8_t> expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(out, expected);
}

TEST(ChunkQueueTest, WakeWithChunksQueuedGivesOneEmptyPopThenTheOldestChunk)
{
    ChunkQueue q;
    auto data = Bytes(10);
    q.Push(data.data(), data.size());
    q.Wake();
    EXPECT_TRUE(q.Pop().empty());
    EXPECT_EQ(q.Pop(), data);
}

TEST(ChunkQueueTest, BlockedPopReturnsOnPushAndOnWake)
{
    ChunkQueue q;
    auto popped = std::async(std::launch::async, [&] { return q.Pop(); });
    EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    auto data = Bytes(7);
    q.Push(data.data(), data.size());
    EXPECT_EQ(popped.get(), data);

    auto woken = std::async(std::launch::async, [&] { return q.Pop(); });
    EXPECT_EQ(woken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Wake();
    EXPECT_TRUE(woken.get().empty());
}

TEST(ChunkQueueTest, ProducersWaitAboveTheHighWaterMarkUntilDrainedOrStopped)
{
    ChunkQueue q(8192);
    auto data = Bytes(4096);
    q.Push(data.data(), data.size());
    q.Push(data.data(), data.size());
    EXPECT_TRUE(q.WaitForRoom()) << "at the mark is still room";
    q.Push(data.data(), data.size());

    auto waiter = std::async(std::launch::async, [&] { return q.WaitForRoom(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Pop();
    EXPECT_TRUE(waiter.get());

    q.Push(data.data(), data.size());
    auto stopped = std::async(std::launch::async, [&] { return q.WaitForRoom(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Stop();
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(q.WaitForRoom());
}

TEST(ChunkQueueTest, WaitForAMarkOfTheCallersOwnEndsBelowItOnTimeOutOrStop)
{
    ChunkQueue q(1024 * 1024);
    auto data = Bytes(4096);
    q.Push(data.data(), data.size());
    q.Push(data.data(), data.size());
    EXPECT_TRUE(q.WaitUntilAtMost(8192, std::chrono::milliseconds(0)));
    EXPECT_FALSE(q.WaitUntilAtMost(4096, std::chrono::milliseconds(20))) << "above the mark: time-out";

    auto waiter = std::async(std::launch::async, [&] { return q.WaitUntilAtMost(4096, std::chrono::minutes(5)); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Pop();
    EXPECT_TRUE(waiter.get());

    auto stopped = std::async(std::launch::async, [&] { return q.WaitUntilAtMost(0, std::chrono::minutes(5)); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    q.Stop();
    EXPECT_FALSE(stopped.get()) << "a stop ends the wait at once, without room";
}

TEST(ChunkQueueTest, StoppedQueueDrainsThenPopsEmptyWithoutBlocking)
{
    ChunkQueue q;
    auto data = Bytes(5);
    q.Push(data.data(), data.size());
    q.Stop();
    EXPECT_EQ(q.Pop(), data);
    EXPECT_TRUE(q.Pop().empty());
}
