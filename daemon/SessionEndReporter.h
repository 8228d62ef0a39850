#pragma once
// Sends the session-end reports of finished viewer connections to the
// ComServer in the background: a bounded queue served by a few sender
// threads, so that a slow or silent ComServer holds up neither the
// connections, nor the guardian, nor the ready-session count. A stop gives
// the queued reports a short grace, then interrupts what is in flight and
// logs what was dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IComServerFactory;

class SessionEndReporter {
public:
    // Reports sent at once, each on its own thread with the time-outs of a
    // ComServer request.
    static constexpr size_t kMaxInFlight = 4;
    // Reports waiting beyond those; more are dropped with a log line.
    static constexpr size_t kMaxQueued = 256;
    // How long a stop lets queued and running reports finish.
    static constexpr std::chrono::milliseconds kStopGrace{2000};

    // `factory` makes the requests; null: the ComServer client of the
    // configuration.
    explicit SessionEndReporter(IComServerFactory* factory = nullptr);
    // Stops with kStopGrace.
    ~SessionEndReporter();
    SessionEndReporter(const SessionEndReporter&) = delete;
    SessionEndReporter& operator=(const SessionEndReporter&) = delete;

    // Queues one report body; never waits. Dropped (and logged) when the
    // queue is full or the reporter stopping.
    void Submit(std::string query);
    // Waits up to `grace` for every report to go out, then interrupts the
    // requests in flight and drops the rest, logging how many. Returns once
    // every sender thread has ended.
    void Stop(std::chrono::milliseconds grace = kStopGrace);

    // Reports queued or being sent.
    size_t Pending() const;

private:
    void Sender();
    void Send(const std::string& query);

    IComServerFactory* const m_factory;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::string> m_queue;
    size_t m_inFlight = 0;
    size_t m_idleSenders = 0;
    bool m_stopping = false;
    // Watched by the requests in flight; cleared when the grace is over.
    std::atomic<bool> m_keepRunning{true};
    std::vector<std::thread> m_senders;
};
