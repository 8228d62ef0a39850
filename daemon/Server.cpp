#include "daemon/Server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "common/Log.h"

Server::Server() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() {
    // A derived destructor must already have stopped its listener, since the
    // thread runs a virtual function of the derived part. This is the
    // safety net for a listener that has returned on its own.
    StopListener();
    LOG_DEBUG("Listener stopped");
    if (m_socket.load() >= 0) {
        LOG_DEBUG("Closing socket: {}", m_socket.load());
        CloseSocket();
    }
}

void Server::StartListener() {
    if (m_listener.joinable()) {
        return;
    }
    m_running = true;
    m_listener = std::thread(&Server::RunListener, this);
}

void Server::StopListener() {
    m_running = false;
    WakeWaits();
    WakeListener();
    // From the listener itself only the flag can be cleared; its owner joins.
    if (m_listener.joinable() && m_listener.get_id() != std::this_thread::get_id()) {
        m_listener.join();
        LOG_INFO("Listener thread stopped");
    }
}

void Server::WakeWaits() {
    if (m_wake.Valid()) {
        // Never read: once stopping, every later wait returns at once.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof(one));
    }
}

void Server::CloseSocket() {
    const int fd = m_socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

void Server::RunListener() {
    try {
        Listener();
    } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
    } catch (...) {
        LOG_ERROR("Caught exception: unknown");
    }
    // Whoever watches IsRunning (the owner, the guardian) learns that this
    // server has ended, whatever way its listener left.
    m_running = false;
}
