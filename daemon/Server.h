#pragma once
// Common base of the TCP, UDP-discovery and gateway servers: one listener
// thread running the derived class's Listener, one socket, one running flag.

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/UniqueFd.h"

class Server {
public:
    Server();
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Sets the running flag and starts the listener thread. Does nothing when
    // a listener thread already exists.
    void StartListener();
    // Clears the running flag, wakes the listener and joins it. Every
    // Listener waits on WakeFd too (or with a bounded wait), so this returns
    // promptly.
    void StopListener();
    // True from StartListener until Listener has returned (or StopListener).
    bool IsRunning() const { return m_running.load(); }

    // True for the errors after which a receive, accept or write may simply
    // be tried again.
    static bool IsRetryableError(int error = errno) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

protected:
    // Body of the listener thread. It must return soon after m_running is
    // cleared.
    virtual void Listener() = 0;

    // Called by StopListener after the flag is cleared and WakeFd made
    // readable, before the join: a listener that also sleeps elsewhere (on
    // a condition variable) is woken here.
    virtual void WakeListener() {}

    // Makes WakeFd readable for good, so that every wait on it returns at
    // once; StopListener does it too.
    void WakeWaits();
    // Closes m_socket when it is open and marks it closed.
    void CloseSocket();
    // Readable from the first StopListener on: a listener waits on it beside
    // its socket instead of waking at short intervals to look at the flag.
    // -1 when it could not be made; the listener then needs a bounded wait.
    int WakeFd() const { return m_wake.Get(); }

    std::thread m_listener;
    // The listening, UDP or gateway socket, -1 when none. Atomic because an
    // owner may close it while the listener waits on it.
    std::atomic<int> m_socket{-1};
    std::atomic<bool> m_running{false};

private:
    void RunListener();

    UniqueFd m_wake;  // eventfd
};
