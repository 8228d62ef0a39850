#pragma once
// Server manager double: records what the discovery and gateway servers ask
// for, and owns the sockets handed over to it.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "daemon/IServman.h"

class FakeServman : public IServman {
public:
    struct HandOver {
        int socket;
        uint16_t port;
    };

    ~FakeServman() override {
        for (int fd : m_owned) {
            ::close(fd);
        }
    }

    int SpawnTcpServer() override {
        std::lock_guard lock(m_mutex);
        ++m_directSpawns;
        m_changed.notify_all();
        return m_directPort;
    }

    bool SpawnTcpServer(int socket, uint16_t port) override {
        std::lock_guard lock(m_mutex);
        m_handOvers.push_back({socket, port});
        if (m_acceptHandOver) {
            m_owned.push_back(socket);
        }
        m_changed.notify_all();
        return m_acceptHandOver;
    }

    void StopAllActiveTcpSessions() override {
        std::lock_guard lock(m_mutex);
        ++m_stops;
        m_changed.notify_all();
    }

    // What SpawnTcpServer() answers (a port, or -1).
    void SetDirectPort(int port) {
        std::lock_guard lock(m_mutex);
        m_directPort = port;
    }
    // Whether SpawnTcpServer(socket, port) takes the socket.
    void SetAcceptHandOver(bool accept) {
        std::lock_guard lock(m_mutex);
        m_acceptHandOver = accept;
    }

    // Waits until at least `n` hand-overs happened; returns all of them.
    std::vector<HandOver> WaitForHandOvers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_handOvers.size() >= n; });
        return m_handOvers;
    }
    bool WaitForStops(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_stops >= n; });
    }
    bool WaitForDirectSpawns(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_directSpawns >= n; });
    }
    int DirectSpawns() {
        std::lock_guard lock(m_mutex);
        return m_directSpawns;
    }
    int Stops() {
        std::lock_guard lock(m_mutex);
        return m_stops;
    }
    size_t HandOverCount() {
        std::lock_guard lock(m_mutex);
        return m_handOvers.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_directPort = 5948;
    bool m_acceptHandOver = true;
    int m_directSpawns = 0;
    int m_stops = 0;
    std::vector<HandOver> m_handOvers;
    std::vector<int> m_owned;
};
