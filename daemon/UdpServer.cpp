#include "daemon/UdpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/Digests.h"
#include "common/Log.h"
#include "common/SystemInfo.h"
#include "common/TextUtils.h"
#include "config/ConfigManager.h"
#include "daemon/IServman.h"

namespace {

// Longest wait for a datagram when the stop cannot wake the wait.
constexpr int kPollSliceMs = 100;
constexpr long long kRefusalSummaryIntervalMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(UdpServer::kRefusalSummaryInterval).count();

std::string ConfiguredServerUniqueId() {
    std::string id;
    if (!ConfigManager::GetInstance().GetServerUniqueId(id)) {
        id.clear();
    }
    return id;
}

}  // namespace

std::string UdpServer::ServerHash(const std::string& serverUniqueId) {
    const auto digest = Sha256(AsBytes(serverUniqueId));
    return digest ? ToHex(*digest) : std::string();
}

UdpServer::UdpServer(IServman& servman, ServerUniqueIdSource serverUniqueId)
    : m_servman(servman),
      m_serverUniqueId(serverUniqueId ? std::move(serverUniqueId) : ServerUniqueIdSource(ConfiguredServerUniqueId)) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_WARNING("Error creating UDP socket.");
        return;
    }
    for (uint16_t i = 0; i < kPortCount && m_port == 0; ++i) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(kFirstPort + i));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            m_port = static_cast<uint16_t>(kFirstPort + i);
        }
    }
    if (m_port == 0) {
        ::close(fd);
        LOG_ERROR("No free UDP port to listen on.");
        return;
    }
    m_socket = fd;
    LOG_INFO("UDP socket bind successful.");
    StartListener();
}

UdpServer::~UdpServer() {
    StopListener();
}

bool UdpServer::ReadFromSocket(std::string& bytes, sockaddr_in& sender) {
    bytes.clear();
    if (!m_running) {
        LOG_INFO("UDP socket shutdown.");
        return false;
    }
    // Sleeps until a datagram, the stop, or the refused-datagram summary
    // falls due: an idle daemon does not wake here.
    int timeoutMs = WakeFd() >= 0 ? -1 : kPollSliceMs;
    if (const auto due = m_refusalLog.SummaryDue()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - LogBudget::Clock::now()).count();
        const int leftMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, kRefusalSummaryIntervalMs));
        timeoutMs = timeoutMs < 0 ? leftMs : std::min(timeoutMs, leftMs);
    }
    pollfd pfd[2] = {{m_socket.load(), POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    const int ready = ::poll(pfd, WakeFd() >= 0 ? 2 : 1, timeoutMs);
    if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && pfd[0].revents == 0)) {
        // A stop is seen at the top of the next call.
        return true;
    }
    ssize_t n = -1;
    if (ready > 0) {
        char buffer[kMaxDatagramSize];
        socklen_t senderLength = sizeof(sender);
        n = ::recvfrom(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                       &senderLength);
        if (n > 0) {
            bytes.assign(buffer, static_cast<size_t>(n));
        }
    }
    if (n >= 0 || IsRetryableError()) {
        // An empty datagram is nobody's query; it does not end discovery.
        return true;
    }
    LOG_ERROR("UDP socket error while reading.");
    CloseSocket();
    return false;
}

void UdpServer::Listener() {
    LOG_INFO("Starting Udp listener thread with id={}", GetThreadId());
    SetThreadName("VLMd-UDPserver");

    std::string bytes;
    sockaddr_in sender{};
    while (m_running) {
        if (!ReadFromSocket(bytes, sender)) {
            m_running = false;
            return;
        }
        if (!bytes.empty()) {
            Answer(bytes, sender);
        }
        LogRefusalSummary();
    }
}

std::string UdpServer::Refusal(std::string_view query, const std::string& serverUniqueId) {
    const size_t start = query.find(kQueryStart);
    if (start == std::string::npos) {
        return fmt::format("No {} tag in broadcast message.", kQueryStart);
    }
    const size_t hashStart = start + kQueryStart.size();
    const size_t end = query.find(kQueryEnd, hashStart);
    if (end == std::string::npos) {
        return fmt::format("No {} tag in broadcast message.", kQueryEnd);
    }
    const std::string_view queried = query.substr(hashStart, end - hashStart);

    // Without an id (no configuration) this computer has no hash to claim.
    const std::string ownHash = serverUniqueId.empty() ? std::string() : ServerHash(serverUniqueId);
    if (ownHash.empty() || queried != ownHash) {
        return "Not my SHUID.";
    }
    return {};
}

bool UdpServer::IsQueryFor(std::string_view query, const std::string& serverUniqueId) {
    const std::string refusal = Refusal(query, serverUniqueId);
    if (!refusal.empty()) {
        LOG_WARNING("{}", refusal);
    }
    return refusal.empty();
}

void UdpServer::NoteRefusal(const std::string& refusal) {
    // Anyone in the network can send these as fast as the link allows.
    if (m_refusalLog.Allow(LogBudget::Clock::now())) {
        LOG_INFO("Received UDP broadcast.");
        LOG_WARNING("{}", refusal);
    }
}

void UdpServer::LogRefusalSummary() {
    if (const uint64_t n = m_refusalLog.TakeSummary(LogBudget::Clock::now())) {
        LOG_WARNING("{} more refused discovery datagrams were not logged.", n);
    }
}

void UdpServer::Answer(const std::string& query, const sockaddr_in& sender) {
    const std::string id = m_serverUniqueId();
    const std::string refusal = Refusal(query, id);
    if (!refusal.empty()) {
        NoteRefusal(refusal);
        return;
    }
    LOG_INFO("Received UDP broadcast.");
    const std::string ownHash = ServerHash(id);

    const int port = m_servman.SpawnTcpServer();
    if (port == -1) {
        LOG_ERROR("Error while spawning TCP server.");
        return;
    }

    const std::string answer =
        fmt::format("<response><shuid>{}</shuid><ip>{}</ip><port>{}</port></response>", ownHash, "0.0.0.0", port);
    const ssize_t sent = ::sendto(m_socket, answer.data(), answer.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&sender), sizeof(sender));
    if (sent == static_cast<ssize_t>(answer.size())) {
        LOG_INFO("Response sent.");
    }
}
