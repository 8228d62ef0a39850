#include "agent/encode/JpegTaskPool.h"

#include "common/Log.h"
#include "common/SystemInfo.h"

#include <algorithm>

JpegTaskPool::JpegTaskPool(unsigned threads)
{
    threads = std::max(threads, 1u);
    m_threads.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back(&JpegTaskPool::Run, this);
    } catch (...) {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads) t.join();
        throw;
    }
}

JpegTaskPool::~JpegTaskPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
}

unsigned JpegTaskPool::DefaultSize()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

std::future<void> JpegTaskPool::Submit(Task task)
{
    std::packaged_task<void(JpegCodec&)> job(std::move(task));
    std::future<void> done = job.get_future();
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
    return done;
}

void JpegTaskPool::Run()
{
    SetThreadName("VLMa-Jpeg");
    JpegCodec codec;
    for (;;) {
        std::packaged_task<void(JpegCodec&)> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Queued tasks still run at a stop: their submitters wait for them.
            if (m_queue.empty()) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job(codec);
    }
}
