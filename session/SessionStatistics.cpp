#include "session/SessionStatistics.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "common/Log.h"
#include "comserver/ComServerForm.h"

namespace {

constexpr double kNsPerHour = 3.6e12;

constexpr std::array<uint32_t, 17> kRemoteDesktopTypes = {
    0x1, 0x2, 0x3, 0x8, 0x9, 0x50, 0x51, 0x52, 0x58, 0x5A, 0x5C, 0x5D, 0x70, 0x71, 0x72, 0x131, 0x82000003,
};
// Counted as remote desktop only on the sending side.
constexpr std::array<uint32_t, 2> kSentTunnelTypes = {0x102, 0x104};
constexpr std::array<uint32_t, 15> kFileTypes = {
    0x4, 0x5, 0x6, 0x7, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x30, 0x31, 0x32, 0x33, 0x34,
};
constexpr std::array<uint32_t, 3> kMoreFileTypes = {0x35, 0x140, 0x141};

template <size_t N>
bool In(const std::array<uint32_t, N>& types, uint32_t type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Session modes whose file packets count as file transfer or file share.
constexpr uint32_t kModeRemoteDesktop = 0;
constexpr uint32_t kModeFtp = 1;
constexpr uint32_t kModeFileShare = 2;

}  // namespace

PacketFeature FeatureOfPacket(uint32_t packetType, PacketDirection direction)
{
    if (In(kRemoteDesktopTypes, packetType) ||
        (direction == PacketDirection::Sent && In(kSentTunnelTypes, packetType))) {
        return PacketFeature::RemoteDesktop;
    }
    if (In(kFileTypes, packetType) || In(kMoreFileTypes, packetType)) {
        return PacketFeature::File;
    }
    return PacketFeature::None;
}

uint64_t SessionStatistics::NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

SessionStatistics::SessionStatistics() : SessionStatistics(NowNs()) {}

SessionStatistics::SessionStatistics(uint64_t startTimeNs) : m_startTime(startTimeNs) {}

SessionStatistics::SessionStatistics(const SessionStatistics& other)
    : m_startTime(other.m_startTime),
      m_totalBytesSent(other.m_totalBytesSent.load()),
      m_totalBytesReceived(other.m_totalBytesReceived.load()),
      m_remoteDesktopBytesSent(other.m_remoteDesktopBytesSent.load()),
      m_remoteDesktopBytesReceived(other.m_remoteDesktopBytesReceived.load()),
      m_fileTransferBytesSent(other.m_fileTransferBytesSent.load()),
      m_fileTransferBytesReceived(other.m_fileTransferBytesReceived.load()),
      m_fileShareBytesSent(other.m_fileShareBytesSent.load()),
      m_fileShareBytesReceived(other.m_fileShareBytesReceived.load()),
      m_requestId(other.GetRequestId()),
      m_sessionMode(other.m_sessionMode.load()),
      m_connMode(other.m_connMode.load())
{
}

void SessionStatistics::AddFeatureBytes(uint32_t packetType, uint64_t bytes, PacketDirection direction)
{
    const bool sent = direction == PacketDirection::Sent;
    switch (FeatureOfPacket(packetType, direction)) {
    case PacketFeature::RemoteDesktop:
        (sent ? m_remoteDesktopBytesSent : m_remoteDesktopBytesReceived).fetch_add(bytes);
        break;
    case PacketFeature::File: {
        const uint32_t mode = m_sessionMode.load();
        if (mode == kModeRemoteDesktop || mode == kModeFtp) {
            (sent ? m_fileTransferBytesSent : m_fileTransferBytesReceived).fetch_add(bytes);
        } else if (mode == kModeFileShare) {
            (sent ? m_fileShareBytesSent : m_fileShareBytesReceived).fetch_add(bytes);
        }
        break;
    }
    case PacketFeature::None:
        break;
    }
}

void SessionStatistics::AddSent(uint32_t packetType, uint64_t bytes)
{
    AddFeatureBytes(packetType, bytes, PacketDirection::Sent);
}

void SessionStatistics::AddReceived(uint32_t packetType, uint64_t bytes)
{
    AddFeatureBytes(packetType, bytes, PacketDirection::Received);
}

void SessionStatistics::AddTotalBytesSent(uint64_t bytes)
{
    m_totalBytesSent.fetch_add(bytes);
}

void SessionStatistics::SetRequestId(const std::string& requestId)
{
    if (!IsPlainFormValue(requestId)) {
        LOG_WARNING("Refusing the viewer's request id: it holds '&', '=', '%' or a control character");
        return;
    }
    std::lock_guard lock(m_requestIdMutex);
    m_requestId = requestId;
}

std::string SessionStatistics::GetRequestId() const
{
    std::lock_guard lock(m_requestIdMutex);
    return m_requestId;
}

std::string SessionStatistics::BuildQuery(const std::string& serverUniqueId, const std::string& serverId,
                                          const std::string& language, uint64_t nowNs) const
{
    // Taken as a signed difference: a clock set back gives a small negative
    // length rather than a wrapped-around one of centuries.
    const auto elapsed = static_cast<int64_t>(nowNs - m_startTime);
    const double hours = static_cast<double>(elapsed) / kNsPerHour;
    return fmt::format(
        "ServerUniqueID={}&ServerID={}&RequestID={}&sessiontime={}&TotalBytesSent={}&TotalBytesReceived={}"
        "&RemoteDesktopBytesSent={}&RemoteDesktopBytesReceived={}&FileTransferBytesSent={}"
        "&FileTransferBytesReceived={}&FileShareBytesSent={}&FileShareBytesReceived={}&SessionMode={}"
        "&ConnMode={}&ConnDelay={}&lang={}",
        serverUniqueId, serverId, GetRequestId(), hours, m_totalBytesSent.load(), m_totalBytesReceived.load(),
        m_remoteDesktopBytesSent.load(), m_remoteDesktopBytesReceived.load(), m_fileTransferBytesSent.load(),
        m_fileTransferBytesReceived.load(), m_fileShareBytesSent.load(), m_fileShareBytesReceived.load(),
        m_sessionMode.load(), m_connMode.load(), 0, language);
}
