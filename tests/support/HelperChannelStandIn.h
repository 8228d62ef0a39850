#pragma once
// Stand-in for vlmdaemon's end of the helper channel "ferrow_helper": serves
// one vlmhelper at a time, answers each request 9 with a 4-byte count and
// waits for the next helper when one goes. Tests using it hold the CTest
// resource lock of the channel's fixed name.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/PipeServer.h"

class HelperChannelStandIn {
public:
    enum class Answer { Count, Short, None };

    explicit HelperChannelStandIn(std::int32_t count = 0);
    ~HelperChannelStandIn();
    HelperChannelStandIn(const HelperChannelStandIn&) = delete;
    HelperChannelStandIn& operator=(const HelperChannelStandIn&) = delete;

    void SetAnswer(Answer answer) { m_answer = answer; }
    int Requests() const { return m_requests.load(); }
    int Connections() const { return m_connections.load(); }
    // Waits until at least `n` requests came; false after `seconds`.
    bool WaitForRequests(int n, int seconds);

private:
    void Serve();
    void ServeConnections();

    Ipc::PipeServer m_server;
    std::atomic<bool> m_running{true};
    std::atomic<Answer> m_answer{Answer::Count};
    std::int32_t m_count;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};
