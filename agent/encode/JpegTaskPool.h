#pragma once
// A small fixed set of threads that make JPEGs beside the capture loop. Each
// thread keeps its own JpegCodec (TurboJPEG handles are not shared between
// threads). The threads start with the pool and are joined by its destructor.

#include "agent/encode/JpegCodec.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class JpegTaskPool {
public:
    using Task = std::function<void(JpegCodec&)>;

    explicit JpegTaskPool(unsigned threads = DefaultSize());
    ~JpegTaskPool();
    JpegTaskPool(const JpegTaskPool&) = delete;
    JpegTaskPool& operator=(const JpegTaskPool&) = delete;

    // The future is ready when the task has run; it carries the task's
    // exception, if any.
    std::future<void> Submit(Task task);

    // One thread less than the cores, at least 1 and at most 4.
    static unsigned DefaultSize();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::packaged_task<void(JpegCodec&)>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
