#pragma once
// Common base of the TCP, UDP-discovery and gateway servers: one listener
// thread running the derived class's Listener, one socket, one running flag.

#include <atomic>
#include <cerrno>
#include <thread>

class Server {
public:
    Server() = default;
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Sets the running flag and starts the listener thread. Does nothing when
    // a listener thread already exists.
    void StartListener();
    // Clears the running flag and joins the listener. Every Listener polls
    // the flag with a bounded wait, so this returns within one wait.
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

    // Closes m_socket when it is open and marks it closed.
    void CloseSocket();

    std::thread m_listener;
    // The listening, UDP or gateway socket, -1 when none. Atomic because an
    // owner may close it while the listener waits on it.
    std::atomic<int> m_socket{-1};
    std::atomic<bool> m_running{false};

private:
    void RunListener();
};
