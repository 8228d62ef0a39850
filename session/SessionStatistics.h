#pragma once
// Bytes a viewer connection moved, by feature, and how long it lasted;
// sent to the ComServer as the SessionEnd report when the connection ends.
// The counters are updated from the session's reader, sender and writer
// threads, so they are atomic; a copy takes a snapshot.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class IComServerFactory;

// What a packet's bytes count as.
enum class PacketFeature { None, RemoteDesktop, File };
enum class PacketDirection { Sent, Received };

// The feature class of a packet type; tunnel data and queries (0x102,
// 0x104) count as remote desktop when sent and nowhere when received.
PacketFeature FeatureOfPacket(uint32_t packetType, PacketDirection direction);

class SessionStatistics {
public:
    static constexpr uint32_t kSessionModeUnset = 0xFFFFFFFF;

    // Counters 0, start time now (real-time clock).
    SessionStatistics();
    explicit SessionStatistics(uint64_t startTimeNs);
    SessionStatistics(const SessionStatistics& other);
    SessionStatistics& operator=(const SessionStatistics&) = delete;

    // A packet sent to the viewer: the whole frame's size.
    void AddSent(uint32_t packetType, uint64_t bytes);
    // A received packet of a known type: its decoded payload's size.
    void AddReceived(uint32_t packetType, uint64_t bytes);
    // A chunk the writer put on the socket.
    void AddTotalBytesSent(uint64_t bytes);

    // The viewer's request id. One that could add fields to the report
    // ('&', '=', '%', control characters) is refused and logged.
    void SetRequestId(const std::string& requestId);
    std::string GetRequestId() const;
    void SetSessionMode(uint32_t mode) { m_sessionMode.store(mode); }
    uint32_t GetSessionMode() const { return m_sessionMode.load(); }
    void SetConnMode(uint32_t mode) { m_connMode.store(mode); }
    uint32_t GetConnMode() const { return m_connMode.load(); }

    uint64_t GetStartTime() const { return m_startTime; }
    uint64_t GetTotalBytesSent() const { return m_totalBytesSent.load(); }
    uint64_t GetRemoteDesktopBytesSent() const { return m_remoteDesktopBytesSent.load(); }
    uint64_t GetRemoteDesktopBytesReceived() const { return m_remoteDesktopBytesReceived.load(); }
    uint64_t GetFileTransferBytesSent() const { return m_fileTransferBytesSent.load(); }
    uint64_t GetFileTransferBytesReceived() const { return m_fileTransferBytesReceived.load(); }
    uint64_t GetFileShareBytesSent() const { return m_fileShareBytesSent.load(); }
    uint64_t GetFileShareBytesReceived() const { return m_fileShareBytesReceived.load(); }

    // The report body, from the configuration's server unique id and
    // language and the server id of the last verification; empty when no
    // configuration is loaded.
    std::string BuildQuery() const;
    // The same from given values, at `nowNs` on the real-time clock.
    std::string BuildQuery(const std::string& serverUniqueId, const std::string& serverId,
                           const std::string& language, uint64_t nowNs) const;

    static uint64_t NowNs();

private:
    void AddFeatureBytes(uint32_t packetType, uint64_t bytes, PacketDirection direction);

    const uint64_t m_startTime;
    std::atomic<uint64_t> m_totalBytesSent{0};
    std::atomic<uint64_t> m_totalBytesReceived{0};  // nothing adds to it
    std::atomic<uint64_t> m_remoteDesktopBytesSent{0};
    std::atomic<uint64_t> m_remoteDesktopBytesReceived{0};
    std::atomic<uint64_t> m_fileTransferBytesSent{0};
    std::atomic<uint64_t> m_fileTransferBytesReceived{0};
    std::atomic<uint64_t> m_fileShareBytesSent{0};
    std::atomic<uint64_t> m_fileShareBytesReceived{0};
    mutable std::mutex m_requestIdMutex;
    std::string m_requestId;
    std::atomic<uint32_t> m_sessionMode{kSessionModeUnset};
    std::atomic<uint32_t> m_connMode{0};
};

// Sends the statistics as the SessionEnd report of this installation; the
// reply is not examined. Call it with no lock held that other sessions need.
void SendSessionStatistics(const SessionStatistics& statistics, IComServerFactory& factory);
