#include "daemon/Servman.h"

#include <chrono>
#include <exception>
#include <utility>

#include "common/Log.h"
#include "common/SystemInfo.h"
#include "daemon/TcpServer.h"

Servman::Servman() = default;

Servman::~Servman() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_running = false;
    }
    m_wakeCond.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::vector<std::unique_ptr<TcpServer>> servers;
    {
        std::lock_guard<std::mutex> lock(m_serversMutex);
        servers.swap(m_servers);
    }
    // Stop all first, so that the connections wind down together rather
    // than one after the other.
    for (auto& server : servers) {
        server->StopListenerAndWriter();
    }
    servers.clear();
}

bool Servman::Start() {
    if (m_thread.joinable()) {
        return true;
    }
    m_running = true;
    m_thread = std::thread(&Servman::ServThr, this);
    return true;
}

int Servman::SpawnTcpServer() {
    std::lock_guard<std::mutex> lock(m_serversMutex);
    for (uint32_t port = kFirstDirectPort; port <= kLastDirectPort; ++port) {
        bool taken = false;
        for (const auto& server : m_servers) {
            taken = taken || server->GetPort() == port;
        }
        if (taken) {
            continue;
        }
        auto server = std::make_unique<TcpServer>(static_cast<uint16_t>(port), m_sessionsMap,
                                                  [this] { return static_cast<int>(m_activeSessions.load()); });
        if (server->Start()) {
            m_servers.push_back(std::move(server));
            return static_cast<int>(port);
        }
    }
    return -1;
}

bool Servman::SpawnTcpServer(int socket, uint16_t port) {
    auto server = std::make_unique<TcpServer>(socket, port, m_sessionsMap,
                                              [this] { return static_cast<int>(m_activeSessions.load()); });
    bool started = false;
    try {
        started = server->Start();
    } catch (const std::exception& e) {
        LOG_ERROR("Could not start a TCP server for the relayed connection: {}", e.what());
    }
    if (!started) {
        // The socket stays the caller's.
        server->ReleaseConnection();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_serversMutex);
    m_servers.push_back(std::move(server));
    return true;
}

void Servman::StopAllActiveTcpSessions() {
    LOG_INFO("Stopping all tcpServer sessions");
    std::lock_guard<std::mutex> lock(m_serversMutex);
    for (auto& server : m_servers) {
        server->StopListenerAndWriter();
    }
}

size_t Servman::GetServerCount() {
    std::lock_guard<std::mutex> lock(m_serversMutex);
    return m_servers.size();
}

int Servman::FindAgentPid(const std::string& sid) const {
    for (const auto& [pid, agentSid] : m_agents) {
        if (agentSid == sid) {
            return pid;
        }
    }
    return 0;
}

uint32_t Servman::ShareOfBandwidth(uint32_t maxBandwidth, size_t servers) {
    return servers == 0 ? maxBandwidth : static_cast<uint32_t>(maxBandwidth / servers);
}

void Servman::SplitBandwidth() {
    std::lock_guard<std::mutex> lock(m_serversMutex);
    if (m_servers.empty()) {
        m_activeSessions = 0;
        return;
    }
    const uint32_t share = ShareOfBandwidth(m_maxBandwidth.load(), m_servers.size());
    int64_t ready = 0;
    for (auto& server : m_servers) {
        server->SetMaxRate(share);
        // A finished server keeps its ready flag until it is reaped; its viewer
        // is gone and must not hold a place another viewer needs.
        ready += (server->IsRunning() && server->IsClientReady()) ? 1 : 0;
    }
    m_activeSessions.exchange(ready);
}

void Servman::ReapServers() {
    std::vector<std::unique_ptr<TcpServer>> finished;
    std::vector<TcpServer*> live;
    {
        std::lock_guard<std::mutex> lock(m_serversMutex);
        for (auto it = m_servers.begin(); it != m_servers.end();) {
            if ((*it)->IsRunning()) {
                live.push_back(it->get());
                ++it;
            } else {
                LOG_INFO("TCP thread not running -> destroying TCP server (port {}).", (*it)->GetPort());
                finished.push_back(std::move(*it));
                it = m_servers.erase(it);
            }
        }
    }
    // Only this thread takes servers out of the list (the destructor joins
    // it first), so the live ones stay valid without the lock; building the
    // session lists asks the user database, which may be slow.
    for (TcpServer* server : live) {
        server->SendSessionInfo();
    }
    // Destroyed outside the lock: each writer reports its session to the
    // ComServer on its way out.
    finished.clear();
}

void Servman::UpdateSessionsMap() {
    m_agentsKeeper.UpdateSessionsMap(m_agents);
}

void Servman::AgentsKeeping() {
    m_agents = m_agentsKeeper.AgentsKeeping();
}

void Servman::KillActiveAgents() {
    m_agentsKeeper.KillActiveAgents();
}

void Servman::ServThr() {
    LOG_INFO("Starting TCP Server guardian thread with id={}", GetThreadId());
    SetThreadName("VLMd-Servman");
    // The first turn runs the agent check.
    bool agentsChecked = false;
    auto lastAgentCheck = std::chrono::steady_clock::now();
    while (m_running) {
        {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_wakeCond.wait_for(lock, std::chrono::milliseconds(kGuardianPeriodMs), [this] { return !m_running; });
        }
        if (!m_running) {
            break;
        }
        try {
            SplitBandwidth();
            ReapServers();
            UpdateSessionsMap();
            const auto now = std::chrono::steady_clock::now();
            if (!agentsChecked || now - lastAgentCheck > std::chrono::nanoseconds(kAgentCheckIntervalNs)) {
                AgentsKeeping();
                lastAgentCheck = now;
                agentsChecked = true;
            }
        } catch (const std::exception& e) {
            LOG_ERROR("Guardian turn failed: {}", e.what());
        }
    }
    LOG_INFO("Servman thread terminated, killing active agents...");
    KillActiveAgents();
}
