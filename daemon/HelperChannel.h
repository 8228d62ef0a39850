#pragma once
// vlmdaemon's end of the channel vlmhelper connects to: one helper at a
// time, any number of times in a row, answering its one request (9, "how
// many viewer sessions are ready?") with a 4-byte count.
//
// The thread spends most of its life blocked in Connect, waiting for a
// helper that may never come; destruction releases it from there.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/PipeServer.h"

inline constexpr char kHelperChannelName[] = "ferrow_helper";

class HelperChannel {
public:
    using ReadySessionCounter = std::function<int()>;

    static constexpr uint32_t kActiveSessionsRequest = 9;
    static constexpr size_t kRequestSize = 4;
    // A channel that cannot be opened is tried again after this, doubling
    // up to kLastRetryPause while it keeps failing.
    static constexpr std::chrono::milliseconds kFirstRetryPause{500};
    static constexpr std::chrono::milliseconds kLastRetryPause{30000};

    // Starts the helper thread at once.
    explicit HelperChannel(ReadySessionCounter readySessions, std::string channel = kHelperChannelName);
    ~HelperChannel();
    HelperChannel(const HelperChannel&) = delete;
    HelperChannel& operator=(const HelperChannel&) = delete;

    // False once the thread has ended (the channel is being destroyed, or
    // an exception ended it).
    bool IsServing() const;

private:
    void HelperThread();
    void ServeHelpers();
    // Serves one connected helper until it goes or the channel closes.
    void ServeOneHelper();
    // False when the channel is destroyed during the pause.
    bool PauseBeforeRetry(std::chrono::milliseconds pause);

    ReadySessionCounter m_readySessions;
    const std::string m_channel;
    Ipc::PipeServer m_server;
    std::atomic<bool> m_running{true};
    mutable std::mutex m_doneMutex;
    std::condition_variable m_doneChanged;
    bool m_done = false;
    std::thread m_thread;
};
