#pragma once
// Owns every viewer connection (one TcpServer each) and the map of user
// sessions. Its guardian thread "VLMd-Servman" shares the bandwidth among
// the live connections, counts the ready ones, has each send its session
// list and hands finished connections to the reaper thread "VLMd-Reaper";
// it turns every kGuardianPeriodMs while there is a connection and sleeps
// while there is none;
// the thread "VLMd-Sessions" (SessionsTracker) keeps the user sessions and
// their agents up to date when they change. Session-end reports
// go out through a background reporter, so nothing here waits on the
// ComServer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/AgentsKeeper.h"
#include "daemon/FairAdmission.h"
#include "daemon/IServman.h"
#include "daemon/SessionEndReporter.h"
#include "daemon/SessionsTracker.h"
#include "session/SessionsMap.h"

class IComServerFactory;
class TcpServer;

class Servman : public IServman {
public:
    static constexpr uint16_t kFirstDirectPort = 5948;
    static constexpr uint16_t kLastDirectPort = 5963;
    static constexpr int kGuardianPeriodMs = 50;
    static constexpr uint32_t kDefaultMaxBandwidth = 786432;
    // Connections, direct and relayed, that may wait for their viewer's
    // ClientReady at once; one more closes the least advanced of them.
    static constexpr size_t kMaxUnauthenticated = 64;
    // Closed connections handed to the reaper and not yet destroyed, beyond
    // which a new connection first waits (at most kReaperWaitMs) for the
    // reaper: the descriptors and threads of closed connections then stay
    // bounded whatever the rate at which new ones come.
    static constexpr size_t kMaxReaperBacklog = 8;
    static constexpr int kReaperWaitMs = 1000;

    // `reportFactory` makes the session-end requests; null: the ComServer
    // client of the configuration.
    explicit Servman(IComServerFactory* reportFactory = nullptr);
    ~Servman() override;
    Servman(const Servman&) = delete;
    Servman& operator=(const Servman&) = delete;

    // Starts the guardian thread.
    bool Start();

    int SpawnTcpServer() override;
    bool SpawnTcpServer(int socket, uint16_t port) override;
    void StopAllActiveTcpSessions() override;

    // Viewer sessions whose client is ready, as of the last guardian turn.
    int64_t GetActiveSessionCount() const { return m_activeSessions.load(); }
    // Running connections whose client is ready, counted now.
    int CountReadySessions();
    // Running connections still waiting for ClientReady, counted now.
    size_t CountUnauthenticated();
    SessionEndReporter& GetReporter() { return m_reporter; }
    // Bytes per second shared by all connections (the configuration's
    // maxBandwidth); 0 means no cap.
    void SetMaxBandwidth(uint32_t bytesPerSecond) { m_maxBandwidth = bytesPerSecond; }
    uint32_t GetMaxBandwidth() const { return m_maxBandwidth.load(); }
    SessionsMap& GetSessionsMap() { return m_sessionsMap; }
    size_t GetServerCount();
    // Process id of the first known agent of login session `sid`, or 0.
    int FindAgentPid(const std::string& sid) const;

    // Each connection's share of `maxBandwidth` among `servers` of them.
    static uint32_t ShareOfBandwidth(uint32_t maxBandwidth, size_t servers);
    void SplitBandwidth();

private:
    void ServThr();
    // Destroys the finished servers the guardian hands over.
    void ReaperThread();
    size_t CountUnauthenticatedLocked() const;
    // Closes the least advanced waiting connection when the cap is reached
    // (or, for a direct port, the least advanced waiting direct one); false
    // when there was none to close.
    bool MakeRoomLocked(bool forDirectPort);
    // A direct server on the first free port; its port, or -1.
    int SpawnDirectLocked();
    bool IsDirectPortTakenLocked(uint16_t port) const;
    int CountReadyLocked() const;
    std::unique_ptr<TcpServer> MakeServer(uint16_t port, int socket);
    // Moves the connections whose reader has ended out of the list.
    void TakeFinishedLocked(std::vector<std::unique_ptr<TcpServer>>& finished);
    // Hands closed connections to the reaper.
    void QueueForReaper(std::vector<std::unique_ptr<TcpServer>> servers);
    // Waits, bounded, while the reaper is kMaxReaperBacklog or more behind;
    // never with the list's lock held.
    void WaitForReaper();
    // Takes the finished connections out of the list under the lock, has
    // the others send their session lists, and destroys the finished ones
    // after the lock is released (their writers report to the ComServer).
    void ReapServers();
    // Ends the guardian's sleep after a connection joined the list (the
    // list's lock may be held).
    void WakeGuardian();
    // Takes the agents that serve a session from the sessions thread.
    void PublishAgents(std::map<int, std::string> agents);
    // Ends the agents this daemon started or judged.
    void KillActiveAgents();

    // Declared first so that it outlives every connection that reads it.
    SessionsMap m_sessionsMap;
    // Outlives every connection, which reports to it when destroyed.
    SessionEndReporter m_reporter;
    AgentsKeeper m_agentsKeeper{m_sessionsMap};
    // Keeps the agents and the sessions map on a thread of its own, so that
    // the guardian never waits on loginctl or a /proc scan.
    SessionsTracker m_sessionsTracker{m_agentsKeeper, [this](auto agents) { PublishAgents(std::move(agents)); }};
    std::atomic<int64_t> m_activeSessions{0};
    std::vector<std::unique_ptr<TcpServer>> m_servers;
    std::mutex m_serversMutex;
    FairAdmission m_admission;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
    // Written by the guardian, read by any connection's thread.
    std::map<int, std::string> m_agents;
    mutable std::mutex m_agentsMutex;
    std::atomic<uint32_t> m_maxBandwidth{kDefaultMaxBandwidth};
    // Taken after m_serversMutex, never before it.
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    // Set when a connection joins the list; the guardian sleeps without a
    // time-out while the list is empty.
    bool m_serverAdded = false;

    // Held by the guardian from reading the list until it is done with the
    // servers it found there, and by the reaper while it destroys servers.
    // Taken before m_serversMutex, never while holding it.
    std::mutex m_liveWalkMutex;
    std::mutex m_reapMutex;
    std::condition_variable m_reapCond;
    std::vector<std::unique_ptr<TcpServer>> m_toReap;
    // Handed to the reaper and not yet destroyed.
    size_t m_reapPending = 0;
    // Without a reaper (before Start) nothing waits for one.
    bool m_reaperStarted = false;
    bool m_reaperStopping = false;
    std::thread m_reaper;
};
