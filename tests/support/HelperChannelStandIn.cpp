/*
 * One background thread alternates between waiting for a connection and answering its requests
 * until an empty receive ends it. Requests and the end of the thread are announced through one
 * condition variable, on which WaitForRequests and the destructor wait.
 */
#include "tests/support/HelperChannelStandIn.h"

#include <chrono>
#include <csignal>

#include "common/LittleEndian.h"

namespace {
constexpr const char kChannel[] = "ferrow_helper";
constexpr std::uint32_t kActiveSessionsRequest = 9;
}  // namespace

HelperChannelStandIn::HelperChannelStandIn(std::int32_t count) : m_count(count)
{
    // Like vlmdaemon: a write after the helper has gone must fail, not end
    // the test program.
    std::signal(SIGPIPE, SIG_IGN);
    m_thread = std::thread([this] { Serve(); });
}

HelperChannelStandIn::~HelperChannelStandIn()
{
    // Cleared before the first Disconnect, so that a released Connect finds it false and the
    // thread leaves.
    m_running = false;
    // A Disconnect releases only a Connect that already waits; one about to
    // start would undo it, so keep releasing until the thread has ended.
    std::unique_lock<std::mutex> lock(m_mutex);
    do {
        // The mutex is free during Disconnect because the serving thread needs it to count a
        // request or set m_done.
        lock.unlock();
        m_server.Disconnect();
        lock.lock();
    } while (!m_changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; }));
    lock.unlock();
    m_thread.join();
}

bool HelperChannelStandIn::WaitForRequests(int n, int seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_requests.load() >= n; });
}

void HelperChannelStandIn::Serve()
{
    ServeConnections();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
}

void HelperChannelStandIn::ServeConnections()
{
    while (m_running) {
        if (!m_server.Connect(kChannel)) {
            return;
        }
        // Connect may have returned because of the destructor's Disconnect, which must not count
        // as a connection.
        if (!m_running) {
            return;
        }
        ++m_connections;
        while (m_running) {
            const std::vector<uint8_t> request = m_server.Receive();
            if (request.empty()) {
                m_server.Disconnect();
                break;
            }
            // The size is checked first because LoadLe32 reads four bytes. Other requests are
            // neither counted nor answered.
            if (request.size() < 4 || LoadLe32(request.data()) != kActiveSessionsRequest) {
                continue;
            }
            {
                // The counter is atomic, but without the lock a waiter could miss the notification
                // between testing its predicate and going to sleep.
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_requests;
            }
            m_changed.notify_all();
            uint8_t answer[4];
            StoreLe32(answer, static_cast<std::uint32_t>(m_count));
            if (m_answer == Answer::Count) {
                m_server.Send(answer, sizeof(answer));
            } else if (m_answer == Answer::Short) {
                m_server.Send(answer, 2);
            }
        }
    }
}
