#include "agent/encode/JpegTaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

TEST(JpegTaskPoolTest, TasksRunOnPoolThreadsAndCarryTheirExceptions)
{
    JpegTaskPool pool(2);
    std::atomic<int> ran{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i) done.push_back(pool.Submit([&](JpegCodec&) { ++ran; }));
    for (auto& f : done) f.get();
    EXPECT_EQ(ran.load(), 8);
    auto failing = pool.Submit([](JpegCodec&) { throw std::runtime_error("no JPEG"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_GE(JpegTaskPool::DefaultSize(), 1u);
    EXPECT_LE(JpegTaskPool::DefaultSize(), 4u);
}

TEST(JpegTaskPoolTest, QueuedTasksStillRunWhenThePoolGoes)
{
    std::atomic<int> ran{0};
    std::vector<std::future<void>> done;
    {
        JpegTaskPool pool(1);
        for (int i = 0; i < 5; ++i) done.push_back(pool.Submit([&](JpegCodec&) { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 5);
    for (auto& f : done) EXPECT_NO_THROW(f.get());
}

}  // namespace
