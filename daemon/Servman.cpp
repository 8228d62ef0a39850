#include "daemon/Servman.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/Log.h"
#include "common/SystemInfo.h"
#include "daemon/FairAdmission.h"
#include "daemon/TcpServer.h"

Servman::Servman(IComServerFactory* reportFactory) : m_reporter(reportFactory) {}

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
    {
        std::lock_guard<std::mutex> lock(m_reapMutex);
        m_reaperStopping = true;
    }
    m_reapCond.notify_all();
    if (m_reaper.joinable()) {
        m_reaper.join();
    }
    // What the ComServer has not taken within the grace is dropped, so a
    // stop never waits for its time-outs.
    m_reporter.Stop();
}

bool Servman::Start() {
    if (m_thread.joinable()) {
        return true;
    }
    m_running = true;
    {
        std::lock_guard<std::mutex> lock(m_reapMutex);
        m_reaperStarted = true;
    }
    m_reaper = std::thread(&Servman::ReaperThread, this);
    m_thread = std::thread(&Servman::ServThr, this);
    return true;
}

std::unique_ptr<TcpServer> Servman::MakeServer(uint16_t port, int socket) {
    // The ready count is taken at the moment a viewer asks to start its
    // session, not from the last guardian turn.
    auto counter = [this] { return CountReadySessions(); };
    auto server = socket < 0 ? std::make_unique<TcpServer>(port, m_sessionsMap, counter)
                             : std::make_unique<TcpServer>(socket, port, m_sessionsMap, counter);
    server->SetSessionEndReporter(m_reporter);
    return server;
}

int Servman::SpawnTcpServer() {
    WaitForReaper();
    std::lock_guard<std::mutex> lock(m_serversMutex);
    bool anyFree = false;
    for (uint32_t port = kFirstDirectPort; port <= kLastDirectPort && !anyFree; ++port) {
        anyFree = !IsDirectPortTakenLocked(static_cast<uint16_t>(port));
    }
    // With every port held, the least advanced waiting direct connection
    // gives up its port, which also keeps the cap. One still listening
    // frees it only when its reader sees the stop, so that viewer may have
    // to ask again.
    if (!MakeRoomLocked(!anyFree)) {
        return -1;
    }
    return SpawnDirectLocked();
}

bool Servman::IsDirectPortTakenLocked(uint16_t port) const {
    for (const auto& server : m_servers) {
        // A server whose reader has ended holds no port any more.
        if (!server->IsRelayed() && server->GetPort() == port && server->IsRunning()) {
            return true;
        }
    }
    return false;
}

int Servman::SpawnDirectLocked() {
    for (uint32_t port = kFirstDirectPort; port <= kLastDirectPort; ++port) {
        if (IsDirectPortTakenLocked(static_cast<uint16_t>(port))) {
            continue;
        }
        auto server = MakeServer(static_cast<uint16_t>(port), -1);
        if (server->Start()) {
            m_servers.push_back(std::move(server));
            WakeGuardian();
            return static_cast<int>(port);
        }
    }
    return -1;
}

bool Servman::SpawnTcpServer(int socket, uint16_t port) {
    WaitForReaper();
    std::lock_guard<std::mutex> lock(m_serversMutex);
    MakeRoomLocked(false);
    auto server = MakeServer(port, socket);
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
    m_servers.push_back(std::move(server));
    WakeGuardian();
    return true;
}

void Servman::WakeGuardian() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_serverAdded = true;
    }
    m_wakeCond.notify_all();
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

int Servman::CountReadySessions() {
    std::lock_guard<std::mutex> lock(m_serversMutex);
    return CountReadyLocked();
}

size_t Servman::CountUnauthenticated() {
    std::lock_guard<std::mutex> lock(m_serversMutex);
    return CountUnauthenticatedLocked();
}

int Servman::CountReadyLocked() const {
    int ready = 0;
    for (const auto& server : m_servers) {
        // A finished server keeps its ready flag until it is reaped; its
        // viewer is gone and must not hold a place another viewer needs.
        ready += (server->IsRunning() && server->IsClientReady()) ? 1 : 0;
    }
    return ready;
}

bool Servman::MakeRoomLocked(bool forDirectPort) {
    // Connections that have ended go now rather than at the guardian's next
    // turn, so that a fast flood does not pile up ended ones meanwhile.
    std::vector<std::unique_ptr<TcpServer>> finished;
    TakeFinishedLocked(finished);
    QueueForReaper(std::move(finished));
    if (!forDirectPort && CountUnauthenticatedLocked() < kMaxUnauthenticated) {
        return true;
    }
    std::vector<TcpServer*> waiting;
    std::vector<FairAdmission::Candidate> candidates;
    for (const auto& server : m_servers) {
        if (server->IsWaitingForAuthentication() && (!forDirectPort || !server->IsRelayed())) {
            waiting.push_back(server.get());
            candidates.push_back({server->AdmissionProgress(), server->WaitingSince()});
        }
    }
    const auto victim = FairAdmission::PickLeastAdvanced(candidates);
    if (!victim) {
        return false;
    }
    if (m_admission.NoteEviction(FairAdmission::Clock::now())) {
        LOG_WARNING("{} connections are waiting for authentication{} -> the least advanced one is closed for each "
                    "new connection ({} closed since the last such line).",
                    waiting.size(), forDirectPort ? " on every direct port" : "", m_admission.EvictionsBefore());
    }
    // Straight to the reaper rather than at the guardian's next turn, so
    // that a fast flood does not pile up closed sockets meanwhile.
    TcpServer* closing = waiting[*victim];
    closing->StopListenerAndWriter();
    for (auto it = m_servers.begin(); it != m_servers.end(); ++it) {
        if (it->get() == closing) {
            std::vector<std::unique_ptr<TcpServer>> evicted;
            evicted.push_back(std::move(*it));
            m_servers.erase(it);
            QueueForReaper(std::move(evicted));
            break;
        }
    }
    return true;
}

void Servman::TakeFinishedLocked(std::vector<std::unique_ptr<TcpServer>>& finished) {
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        if ((*it)->IsRunning()) {
            ++it;
        } else {
            LOG_INFO("TCP thread not running -> destroying TCP server (port {}).", (*it)->GetPort());
            finished.push_back(std::move(*it));
            it = m_servers.erase(it);
        }
    }
}

void Servman::QueueForReaper(std::vector<std::unique_ptr<TcpServer>> servers) {
    if (servers.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_reapMutex);
    m_reapPending += servers.size();
    for (auto& server : servers) {
        m_toReap.push_back(std::move(server));
    }
    m_reapCond.notify_all();
}

void Servman::WaitForReaper() {
    std::unique_lock<std::mutex> lock(m_reapMutex);
    if (!m_reaperStarted || m_reapPending < kMaxReaperBacklog) {
        return;
    }
    // The reaper only joins threads that have been told to end, so the wait
    // is short; the bound keeps a stuck one from holding new viewers out.
    if (!m_reapCond.wait_for(lock, std::chrono::milliseconds(kReaperWaitMs),
                             [this] { return m_reapPending < kMaxReaperBacklog || m_reaperStopping; })) {
        LOG_WARNING("{} closed connections still wait to be destroyed.", m_reapPending);
    }
}

size_t Servman::CountUnauthenticatedLocked() const {
    size_t waiting = 0;
    for (const auto& server : m_servers) {
        waiting += server->IsWaitingForAuthentication() ? 1 : 0;
    }
    return waiting;
}

int Servman::FindAgentPid(const std::string& sid) const {
    std::lock_guard<std::mutex> lock(m_agentsMutex);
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
    for (auto& server : m_servers) {
        server->SetMaxRate(share);
    }
    m_activeSessions.exchange(CountReadyLocked());
}

void Servman::ReapServers() {
    std::vector<std::unique_ptr<TcpServer>> finished;
    std::vector<TcpServer*> live;
    // A connection closed to make room leaves the list at once and goes to
    // the reaper, which destroys none while this is held: taken before the
    // list is read (and never while holding the list's lock, which a
    // reader being joined may need), it keeps the live ones valid without
    // the list's lock. Building the session lists asks the user database,
    // which may be slow.
    std::unique_lock<std::mutex> walk(m_liveWalkMutex);
    {
        std::lock_guard<std::mutex> lock(m_serversMutex);
        TakeFinishedLocked(finished);
        for (const auto& server : m_servers) {
            live.push_back(server.get());
        }
    }
    for (TcpServer* server : live) {
        server->SendSessionInfo();
    }
    walk.unlock();
    QueueForReaper(std::move(finished));
}

void Servman::ReaperThread() {
    SetThreadName("VLMd-Reaper");
    std::unique_lock<std::mutex> lock(m_reapMutex);
    for (;;) {
        m_reapCond.wait(lock, [this] { return m_reaperStopping || !m_toReap.empty(); });
        std::vector<std::unique_ptr<TcpServer>> batch;
        batch.swap(m_toReap);
        if (batch.empty() && m_reaperStopping) {
            return;
        }
        lock.unlock();
        // Every reader of the batch has ended; waking all writers first lets
        // them wind down together, so a batch takes as long as its slowest.
        for (auto& server : batch) {
            server->StopListenerAndWriter();
        }
        const size_t destroyed = batch.size();
        try {
            std::lock_guard<std::mutex> walk(m_liveWalkMutex);
            batch.clear();
        } catch (const std::exception& e) {
            LOG_ERROR("Destroying finished TCP servers failed: {}", e.what());
        }
        lock.lock();
        m_reapPending -= std::min(destroyed, m_reapPending);
        // A new connection may wait for the backlog to shrink.
        m_reapCond.notify_all();
    }
}

void Servman::PublishAgents(std::map<int, std::string> agents) {
    std::lock_guard<std::mutex> lock(m_agentsMutex);
    m_agents = std::move(agents);
}

void Servman::KillActiveAgents() {
    m_agentsKeeper.KillActiveAgents();
}

void Servman::ServThr() {
    LOG_INFO("Starting TCP Server guardian thread with id={}", GetThreadId());
    SetThreadName("VLMd-Servman");
    m_sessionsTracker.Start();
    while (m_running) {
        // Every duty of a turn concerns a connection in the list: without
        // one the guardian sleeps until a connection is added (or the stop)
        // rather than turning for nothing.
        const bool anyServer = GetServerCount() != 0;
        {
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            const auto woken = [this] { return !m_running || m_serverAdded; };
            if (anyServer) {
                m_wakeCond.wait_for(lock, std::chrono::milliseconds(kGuardianPeriodMs), woken);
            } else {
                m_wakeCond.wait(lock, woken);
            }
            m_serverAdded = false;
        }
        if (!m_running) {
            break;
        }
        try {
            SplitBandwidth();
            ReapServers();
        } catch (const std::exception& e) {
            LOG_ERROR("Guardian turn failed: {}", e.what());
        }
    }
    m_sessionsTracker.Stop();
    LOG_INFO("Servman thread terminated, killing active agents...");
    KillActiveAgents();
}
