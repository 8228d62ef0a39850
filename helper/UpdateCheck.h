#pragma once
// vlmhelper's service loop: make sure vlmdaemon answers on the helper
// channel, wait (five minutes), ask the ComServer for orders and carry them
// out one after another. Runs on the calling thread (daemon mode) or on a
// monitoring thread of its own (the interactive menu).
//
// Stop never waits for the loop: it sets the flag and wakes the wait under
// the wait's own mutex, and releases a blocked daemon query. A check in
// progress is never cut short; the loop ends after it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/IStoppable.h"
#include "comserver/IComServerFactory.h"
#include "helper/ICommandFactory.h"
#include "helper/IDaemonCom.h"

class UpdateCheck : public IStoppable {
public:
    static constexpr std::chrono::milliseconds kDefaultWaitInterval{5 * 60 * 1000};
    static constexpr std::chrono::milliseconds kStartTimeout{5000};
    static constexpr std::uint64_t kInitialPollingInterval = 1800000;
    static constexpr std::uint64_t kMinPollingInterval = 300000;
    static constexpr std::uint64_t kMaxPollingInterval = 259200000;
    static constexpr std::chrono::milliseconds kFirstReconnectDelay{1000};
    static constexpr std::chrono::milliseconds kMaxReconnectDelay{30000};

    UpdateCheck(IComServerFactory& comServerFactory, ICommandFactory& commandFactory, IDaemonCom& daemonCom,
                std::chrono::milliseconds waitInterval = kDefaultWaitInterval);
    ~UpdateCheck() override;
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    // true: run the loop on the calling thread until stopped; false: start
    // the monitoring thread and wait until it runs.
    bool Start(bool runOnCallingThread);
    void Stop() override;
    // One request and its orders; true when the ComServer answered validly.
    // Never runs at the same time as the loop's own check.
    bool PerformCheck();

    std::uint64_t PollingInterval() const { return m_pollingInterval.load(); }
    bool IsRunning();

    // The texts of the cmd elements in document order, empty ones skipped.
    static std::vector<std::string> SplitOrders(std::string_view cmds);

private:
    void Loop(bool ownThread);
    // Waits until stopped or the time has passed; true when stopped.
    bool WaitFor(std::chrono::milliseconds duration);
    bool PerformCheckLocked();
    void ReadPollingInterval(std::string_view reply);

    IComServerFactory& m_comServerFactory;
    ICommandFactory& m_commandFactory;
    IDaemonCom& m_daemonCom;
    const std::chrono::milliseconds m_waitInterval;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::mutex m_stateMutex;  // the running flag and the start condition
    std::condition_variable m_startCondition;
    std::mutex m_waitMutex;   // the stop flag's wake-ups
    std::condition_variable m_waitCondition;
    std::mutex m_checkMutex;  // one check at a time
    std::atomic<std::uint64_t> m_pollingInterval{kInitialPollingInterval};
    std::optional<std::thread> m_thread;
    std::mutex m_threadMutex;  // Start and Stop from the menu thread
};
