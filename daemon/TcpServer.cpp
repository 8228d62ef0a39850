#include "daemon/TcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "common/Log.h"
#include "common/SystemInfo.h"
#include "common/Version.h"
#include "config/ConfigManager.h"
#include "daemon/FairAdmission.h"
#include "daemon/SessionEndReporter.h"
#include "daemon/ViewerSocketLiveness.h"
#include "session/codec/PacketDecoder.h"
#include "session/PacketFactory.h"
#include "session/handshake/ServerIdentity.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One poll on `fd`, which a readable `wakeFd` (when >= 0) ends as a
// time-out does; >0 ready, 0 time-out, <0 error (EINTR counts as time-out).
int PollOrWake(int fd, short events, int wakeFd, int timeoutMs) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int rc = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0 && errno == EINTR) {
        return 0;
    }
    return rc > 0 && p[0].revents == 0 ? 0 : rc;
}

int PollOne(int fd, short events, int timeoutMs) {
    return PollOrWake(fd, events, -1, timeoutMs);
}

}  // namespace

TcpServer::TcpServer(uint16_t port, SessionsMap& sessionsMap, Session::ReadySessionCounter readySessions)
    : m_session(m_queue, sessionsMap, std::move(readySessions)), m_port(port), m_relayed(false) {
    m_session.GetDecoder().SetMaxOriginalSize(PacketDecoder::kMaxPreAuthOriginalSize);
}

TcpServer::TcpServer(int connSocket, uint16_t port, SessionsMap& sessionsMap,
                     Session::ReadySessionCounter readySessions)
    : m_session(m_queue, sessionsMap, std::move(readySessions)),
      m_port(port),
      m_connSocket(connSocket),
      m_relayed(true) {
    m_session.GetDecoder().SetMaxOriginalSize(PacketDecoder::kMaxPreAuthOriginalSize);
}

TcpServer::~TcpServer() {
    LOG_INFO("Destroying TcpServer");
    StopListener();
    m_writerRunning = false;
    m_queue.Wake();
    {
        std::lock_guard<std::mutex> lock(m_paceMutex);
    }
    m_paceCond.notify_all();
    LOG_INFO("Waiting for socket writes.");
    if (m_writer.joinable()) {
        m_writer.join();
    }
    const int fd = m_connSocket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    SubmitSessionEndReport();
    LOG_INFO("TCP server destruction ended.");
}

bool TcpServer::Start() {
    if (!m_relayed && !SocketInit()) {
        return false;
    }
    StartListener();
    return true;
}

int TcpServer::ReleaseConnection() {
    return m_connSocket.exchange(-1);
}

bool TcpServer::SocketInit() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_WARNING("Error creating TCP socket.");
        return false;
    }
    m_socket = fd;
    // A port whose last viewer has just left (TIME_WAIT) is free again.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(m_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        LOG_ERROR("TCP socket bind failed at port {}.", m_port);
        CloseSocket();
        return false;
    }
    LOG_INFO("TCP socket bind successful at port {}.", m_port);
    const std::string serverId = ServerIdentity::GetInstance().GetServerId();
    std::string password = ServerIdentity::GetInstance().GetServerPassword();
    const bool haveCredentials = !serverId.empty() && !password.empty();
    OPENSSL_cleanse(password.data(), password.size());
    if (!haveCredentials) {
        LOG_ERROR("Failed to read daemon config data.");
        CloseSocket();
        return false;
    }
    // Listen here, before the port is handed out, so that a viewer that
    // connects at once is queued rather than refused.
    if (!SetNonBlocking(fd)) {
        LOG_ERROR("Failed to set non-blocking TCP mode on listening socket.");
        CloseSocket();
        return false;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        LOG_ERROR("Failed to start listening on socket.");
        CloseSocket();
        return false;
    }
    LOG_INFO("Waiting for incoming connections...");
    return true;
}

void TcpServer::Listener() {
    LOG_INFO("Starting TCP listener thread with id={}", GetThreadId());
    SetThreadName("VLMd-TCPserver");
    if (!ListenerInit()) {
        m_running = false;
        m_session.BeginClose();
        return;
    }
    std::vector<uint8_t> lengthWord;
    std::vector<uint8_t> frame;
    while (m_running) {
        if (!m_clientReady && Clock::now() >= HandshakeDeadline()) {
            LOG_ERROR("No ClientReady within {} s of the connection -> closing it.", kHandshakeDeadlineMs / 1000);
            break;
        }
        const int64_t leftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(HandshakeDeadline() - Clock::now()).count();
        const int waitMs =
            m_clientReady ? kReadWaitMs : static_cast<int>(std::clamp<int64_t>(leftMs, 0, kReadWaitMs));
        if (!WaitReadable(waitMs)) {
            continue;
        }
        // The next packet is taken only once its replies have room.
        if (!WaitForReplyRoom()) {
            break;
        }
        // A length word begun must be complete soon; before ClientReady
        // nothing may outlast the handshake deadline.
        const auto wordDeadline =
            m_clientReady ? Clock::now() + std::chrono::milliseconds(kReadWaitMs) : HandshakeDeadline();
        if (!SocketRead(lengthWord, 4, wordDeadline)) {
            break;
        }
        const uint32_t length = (uint32_t{lengthWord[0]} << 24) | (uint32_t{lengthWord[1]} << 16) |
                                (uint32_t{lengthWord[2]} << 8) | uint32_t{lengthWord[3]};
        if (length == 0) {
            continue;
        }
        const uint32_t limit = m_clientReady ? kMaxFrameLength : kMaxPreAuthFrameLength;
        if (length > limit) {
            LOG_ERROR("Frame of {} bytes exceeds the limit of {} bytes{} -> closing the connection.", length, limit,
                      m_clientReady ? "" : " before authentication");
            break;
        }
        const auto frameDeadline =
            m_clientReady ? Clock::now() + std::chrono::milliseconds(kReadWaitMs) +
                                std::chrono::milliseconds(uint64_t{length} * 1000 / kMinFrameBytesPerSecond)
                          : HandshakeDeadline();
        if (!SocketRead(frame, length, frameDeadline)) {
            break;
        }
        try {
            if (!HandleFrame(frame)) {
                WaitUntilSent();
                LOG_INFO("Closing the connection after the last reply.");
                break;
            }
        } catch (const std::exception& e) {
            LOG_ERROR("Error while handling a packet: {} -> closing the connection.", e.what());
            break;
        } catch (...) {
            LOG_ERROR("Unknown error while handling a packet -> closing the connection.");
            break;
        }
    }
    const uint64_t suppressed = m_session.GetDecoder().GetSuppressedRefusalLines();
    if (suppressed > 0) {
        LOG_WARNING("{} more lines about refused packets were not logged for this connection.", suppressed);
    }
    m_running = false;
    // Nothing may wait on the image window or for room in the send queue
    // once the connection is gone.
    m_queue.Stop();
    m_session.BeginClose();
    const int fd = m_connSocket.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

bool TcpServer::ListenerInit() {
    if (!m_relayed) {
        if (!AcceptConnection()) {
            m_running = false;
            return false;
        }
        m_connectedAt = Clock::now();
    }
    SetNoDelay();
    ViewerSocketLiveness::Apply(m_connSocket.load());
    if (!SetNonBlocking(m_connSocket.load())) {
        LOG_ERROR("Failed to set non-blocking TCP mode on accepted socket.");
        ::shutdown(m_connSocket.load(), SHUT_RDWR);
        m_running = false;
        return false;
    }
    if (!m_running) {
        // Closed to make room before it began.
        return false;
    }
    StartWriter();
    return true;
}

bool TcpServer::AcceptConnection() {
    const auto start = Clock::now();
    while (m_running) {
        const int64_t waited = MsSince(start);
        if (waited > kAcceptTimeoutMs) {
            LOG_ERROR("Waiting for TCP connection timeout.");
            CloseSocket();
            return false;
        }
        const int slice = static_cast<int>(std::min<int64_t>(kStopCheckMs, kAcceptTimeoutMs - waited + 1));
        // A stop wakes this wait at once, so that a port closed to make
        // room holds up neither its reaper nor the next viewer.
        const int ready = PollOrWake(m_socket.load(), POLLIN, WakeFd(), slice);
        if (ready < 0) {
            LOG_ERROR("Failed to accept TCP connection.");
            CloseSocket();
            return false;
        }
        if (ready == 0) {
            continue;
        }
        const int conn = ::accept4(m_socket.load(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            m_connSocket = conn;
            // One viewer per server: the port is not needed any more.
            CloseSocket();
            return true;
        }
        if (!IsRetryableError(errno) && errno != ECONNABORTED) {
            LOG_ERROR("Failed to accept TCP connection.");
            CloseSocket();
            return false;
        }
    }
    CloseSocket();
    return false;
}

void TcpServer::SetNoDelay() {
    // Handshake replies and image frames are small writes a viewer waits
    // for; the kernel must not hold them back for an acknowledgement.
    const int one = 1;
    if (::setsockopt(m_connSocket.load(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        LOG_WARNING("Could not set TCP_NODELAY on the viewer connection, errno = {}", errno);
    }
    const int lowWater = kNotSentLowWaterBytes;
    if (::setsockopt(m_connSocket.load(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof(lowWater)) != 0) {
        LOG_WARNING("Could not set TCP_NOTSENT_LOWAT on the viewer connection, errno = {}", errno);
    }
}

Clock::time_point TcpServer::HandshakeDeadline() const {
    return m_connectedAt.load() + std::chrono::milliseconds(kHandshakeDeadlineMs);
}

void TcpServer::StartWriter() {
    m_writerRunning = true;
    m_writer = std::thread(&TcpServer::SocketWriter, this);
}

bool TcpServer::WaitReadable(int timeoutMs) {
    const auto start = Clock::now();
    while (m_running) {
        const int64_t waited = MsSince(start);
        if (waited >= timeoutMs) {
            return false;
        }
        const int slice = static_cast<int>(std::min<int64_t>(kStopCheckMs, timeoutMs - waited));
        const int ready = PollOne(m_connSocket.load(), POLLIN, slice);
        if (ready != 0) {
            // Readable, hung up or failed: the read that follows tells which.
            return true;
        }
    }
    return false;
}

bool TcpServer::SocketRead(std::vector<uint8_t>& buf, size_t length, Clock::time_point deadline) {
    buf.clear();
    while (buf.size() < length) {
        if (!m_running) {
            return false;
        }
        // Room for what may come next, not for what the length word claims.
        const size_t got = buf.size();
        const size_t want = std::min(length - got, kReadChunk);
        buf.resize(got + want);
        const ssize_t n = ::recv(m_connSocket.load(), buf.data() + got, want, 0);
        buf.resize(got + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            if (m_admissionProgress.load() < FairAdmission::kBytesReceived) {
                m_admissionProgress = FairAdmission::kBytesReceived;
            }
            continue;
        }
        if (n == 0) {
            LOG_INFO("TCP socket shutdown.");
            return false;
        }
        if (!IsRetryableError(errno)) {
            LOG_ERROR("TCP socket error while reading: {} -> closing the connection.",
                      ViewerSocketLiveness::Reason(errno));
            return false;
        }
        // Bytes of a started length word or frame that do not come in time:
        // the stream cannot be resynchronised, so the connection ends.
        const auto now = Clock::now();
        if (now >= deadline) {
            LOG_ERROR("TCP read timed out after {} of {} bytes.", got, length);
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        PollOne(m_connSocket.load(), POLLIN, static_cast<int>(std::min<int64_t>(kStopCheckMs, left)));
    }
    return true;
}

bool TcpServer::NoteRefusedPacket() {
    if (m_clientReady) {
        return true;
    }
    if (++m_refusedPackets < kMaxPreAuthRefusedPackets) {
        return true;
    }
    LOG_ERROR("{} refused packets before authentication -> closing the connection.", m_refusedPackets);
    return false;
}

bool TcpServer::HandleFrame(const std::vector<uint8_t>& frame) {
    std::unique_ptr<IPacket> packet = CreatePacket(m_session, frame, m_expectedType);
    if (!packet) {
        return NoteRefusedPacket();
    }
    // An established session never takes new authentication keys, whatever
    // a late AuthStage1 says.
    const bool handshakeWasDone = m_session.IsHandshakeDone();
    std::vector<uint8_t> reply;
    const bool accepted = packet->Process(reply, m_expectedType);
    const PacketType type = packet->GetType();
    if (!reply.empty()) {
        m_session.SendPacket(type, reply.data(), reply.size());
    }
    if (accepted && !m_clientReady) {
        NoteHandshakeStep(type);
    }
    if (type == PT_AUTH_STAGE1 && !handshakeWasDone) {
        m_session.ApplyAuthenticationKeys();
        m_authStage1Passed = m_authStage1Passed || accepted;
    }
    if (type == PT_CLIENT_READY) {
        SendClientInfo();
        // Its reply is queued: agent data may follow it, never precede it.
        m_session.StartDesktopLink();
        if (m_session.GetActiveSessionGraphics() == 1) {
            m_session.RequestMonitorList();
        }
        if (!m_clientReady) {
            m_session.GetDecoder().SetMaxOriginalSize(PacketDecoder::kMaxOriginalSize);
            m_clientReady = true;
        }
    }
    if (!accepted && !NoteRefusedPacket()) {
        return false;
    }
    return !m_session.IsCloseAfterReplyRequested();
}

void TcpServer::NoteHandshakeStep(PacketType type) {
    // The step's place in the handshake, not a count of packets, so that
    // repeating a step never makes a connection look further along.
    static constexpr PacketType kSteps[] = {PT_HELLO, PT_AUTH_STAGE1, PT_AUTH_STAGE2, PT_SESSION_START};
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const int progress = FairAdmission::kBytesReceived + static_cast<int>(i) + 1;
        if (kSteps[i] == type && m_admissionProgress.load() < progress) {
            m_admissionProgress = progress;
        }
    }
}

void TcpServer::WaitUntilSent() {
    const uint64_t target = m_queue.PushedBytesTotal();
    const auto start = Clock::now();
    while (m_writerRunning && m_bytesWritten.load() < target && MsSince(start) < kLastReplyDrainMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool TcpServer::WaitForReplyRoom() {
    bool paused = false;
    while (m_running) {
        if (m_queue.WaitUntilAtMost(kReaderHighWaterBytes, std::chrono::milliseconds(kStopCheckMs))) {
            if (paused) {
                LOG_INFO("Reading from the viewer resumed.");
            }
            return true;
        }
        if (m_queue.IsStopped()) {
            return false;
        }
        if (!paused) {
            LOG_INFO("The viewer has {} bytes still to receive; reading from it paused.", m_queue.QueuedBytes());
            paused = true;
        }
    }
    return false;
}

void TcpServer::SendClientInfo() {
    m_session.SendPacket(PT_CHAT_HIDDEN_SYS_INFO, "<USER_HAS_ADMIN_PRIVILEGES>TRUE</USER_HAS_ADMIN_PRIVILEGES>");
    m_session.SendPacket(PT_CHAT_HIDDEN_SYS_INFO,
                         "<SHOW_PRIVILEGE_ELEVATION_OPTION>FALSE</SHOW_PRIVILEGE_ELEVATION_OPTION>");
    m_session.SendPacket(PT_INFO_TEXT, GetSystemVersion());
    m_session.SendPacket(PT_INFO_TEXT, fmt::format("Agent Version: {}", kVersionShort));
}

void TcpServer::SendSessionInfo() {
    if (m_clientReady) {
        m_session.SendSessionInfo();
    }
}

void TcpServer::StopListenerAndWriter() {
    LOG_INFO("Stopping VLMd-TCPserver and VLMd-SckWriter");
    const int fd = m_connSocket.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
    // The listening socket belongs to the reader, which closes it when it
    // sees the cleared flag; closing it here could hand its number to
    // another descriptor while the reader still polls it.
    m_running = false;
    WakeWaits();
    // The writer ends now too, so that a connection closed to make room
    // holds no thread until it is reaped; a reader or a producer waiting for
    // room goes on at once.
    m_writerRunning = false;
    m_queue.Stop();
    m_queue.Wake();
    {
        std::lock_guard<std::mutex> lock(m_paceMutex);
    }
    m_paceCond.notify_all();
}

uint64_t TcpServer::PacingDelayNs(size_t chunkSize, uint32_t maxRate, uint64_t elapsedNs) {
    if (maxRate == 0) {
        return 0;
    }
    const uint64_t allowedNs = static_cast<uint64_t>(chunkSize) * 1'000'000'000ull / maxRate;
    if (elapsedNs >= allowedNs) {
        return 0;
    }
    return (allowedNs - elapsedNs) * 102 / 100;
}

void TcpServer::PaceSleep(uint64_t ns) {
    std::unique_lock<std::mutex> lock(m_paceMutex);
    m_paceCond.wait_for(lock, std::chrono::nanoseconds(ns), [this] { return !m_writerRunning; });
}

bool TcpServer::WriteChunk(const std::vector<uint8_t>& chunk) {
    size_t done = 0;
    while (done < chunk.size() && m_writerRunning) {
        const int fd = m_connSocket.load();
        const ssize_t n = ::send(fd, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && IsRetryableError(errno)) {
            PollOne(fd, POLLOUT, kStopCheckMs);
            continue;
        }
        LOG_ERROR("Error writing to socket: {}, errno = {}: {}", n, errno, ViewerSocketLiveness::Reason(errno));
        m_writerRunning = false;
        ::shutdown(fd, SHUT_RDWR);
        // Nothing queued will go out any more: whoever waits for room stops
        // waiting.
        m_queue.Stop();
        return false;
    }
    return done == chunk.size();
}

void TcpServer::SocketWriter() {
    try {
        LOG_INFO("Starting Socket Writer Thread with id={}", GetThreadId());
        SetThreadName("VLMd-SckWriter");
        auto windowStart = Clock::now();
        uint32_t windowBytes = 0;
        while (m_writerRunning) {
            const auto t0 = Clock::now();
            const std::vector<uint8_t> chunk = m_queue.Pop();
            if (chunk.empty()) {
                if (m_queue.IsStopped()) {
                    break;  // stopped and drained
                }
                continue;
            }
            WriteChunk(chunk);
            m_bytesWritten += chunk.size();
            m_session.GetStatistics().AddTotalBytesSent(chunk.size());
            windowBytes += static_cast<uint32_t>(chunk.size());
            const auto now = Clock::now();
            if (now - windowStart > std::chrono::seconds(1)) {
                LOG_DEBUG("Sent {} kB/s. (max {} kB/s)", windowBytes / 1024, m_maxRate.load() / 1024);
                windowStart = now;
                windowBytes = 0;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count();
            const uint64_t sleepNs = PacingDelayNs(chunk.size(), m_maxRate.load(), static_cast<uint64_t>(elapsed));
            if (sleepNs > 0) {
                PaceSleep(sleepNs);
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Socket writer failed: {}", e.what());
    }
    m_writerRunning = false;
    LOG_INFO("Socket writer terminated.");
}

void TcpServer::SubmitSessionEndReport() {
    // A peer that never answered the challenge is nobody's session, and
    // reporting it would let garbage connections cost the ComServer requests.
    if (m_reporter == nullptr || !m_authStage1Passed) {
        return;
    }
    try {
        const SessionStatistics statistics(m_session.GetStatistics());
        const ConfigManager& configManager = ConfigManager::GetInstance();
        const ConfigData& config = configManager.GetConfig();
        std::string uniqueId;
        std::string query;
        if (configManager.GetServerUniqueId(uniqueId)) {
            query = statistics.BuildQuery(uniqueId, ServerIdentity::GetInstance().GetServerId(), config.language,
                                          SessionStatistics::NowNs());
        }
        m_reporter->Submit(std::move(query));
    } catch (const std::exception& e) {
        LOG_ERROR("Could not build the session statistics: {}", e.what());
    }
}
