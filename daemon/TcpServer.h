#pragma once
// One viewer connection: either a port that accepts one viewer within 5 s
// (direct connections) or a socket the gateway has already connected
// (relayed ones). The reader thread "VLMd-TCPserver" cuts the stream into
// frames and runs their packets on the Session; the writer thread
// "VLMd-SckWriter" is the only writer of the socket and drains the chunk
// queue under the bandwidth cap.
//
// Until the viewer's ClientReady the peer has proved nothing, so the
// connection lives under tighter rules: frames of at most 64 KiB, compressed
// packets declaring at most 64 KiB, 30 s from the connection to ClientReady,
// and 16 refused packets end it. Frame buffers grow with the bytes that
// arrived, never from the length word alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "session/ChunkQueue.h"
#include "daemon/Server.h"
#include "session/PacketType.h"
#include "session/Session.h"

class SessionEndReporter;
class SessionsMap;

class TcpServer : public Server {
public:
    // A viewer frame longer than this closes the connection.
    static constexpr uint32_t kMaxFrameLength = 64u * 1024 * 1024;
    // The same before ClientReady.
    static constexpr uint32_t kMaxPreAuthFrameLength = 64u * 1024;
    // From the connection to ClientReady.
    static constexpr int kHandshakeDeadlineMs = 30000;
    // Refused packets before ClientReady that end the connection.
    static constexpr uint32_t kMaxPreAuthRefusedPackets = 16;
    // A frame's buffer grows by at most this much ahead of the bytes read.
    static constexpr size_t kReadChunk = 64u * 1024;
    // After ClientReady a frame has kReadWaitMs plus the time it needs at
    // this rate to arrive whole.
    static constexpr uint32_t kMinFrameBytesPerSecond = 64u * 1024;
    // Default cap until Servman shares out the bandwidth (768 kB/s).
    static constexpr uint32_t kDefaultMaxRate = 0xC0000;
    static constexpr int kListenBacklog = 128;
    static constexpr int kAcceptTimeoutMs = 5000;
    // Longest wait for a frame's length or its body before looking again.
    static constexpr int kReadWaitMs = 15000;
    // Longest single wait of either thread, so that a stop is seen quickly.
    static constexpr int kStopCheckMs = 200;
    // Longest wait for a last reply to go out before its connection closes.
    static constexpr int kLastReplyDrainMs = 5000;
    // The reader takes no further packet while more than this waits to be
    // sent: a viewer that asks and never reads (downloads of up to 16 MiB a
    // block, listings of up to 63 MiB) holds the daemon at this plus one
    // reply.
    static constexpr size_t kReaderHighWaterBytes = 32u * 1024u * 1024u;
    // Bytes the kernel may hold unsent for the viewer: more waits in the
    // queue, where a producer's share is counted, not in the socket, where
    // a reply would wait behind megabytes of bulk data.
    static constexpr int kNotSentLowWaterBytes = 128 * 1024;

    // Direct connection: binds and listens on `port` at Start.
    TcpServer(uint16_t port, SessionsMap& sessionsMap, Session::ReadySessionCounter readySessions);
    // Relayed connection over `connSocket`; never binds, listens or accepts.
    TcpServer(int connSocket, uint16_t port, SessionsMap& sessionsMap, Session::ReadySessionCounter readySessions);
    ~TcpServer() override;

    // Direct: binds and listens (so the port may be announced at once), then
    // starts the reader. Relayed: starts the reader. False when the server
    // cannot serve; it is then to be destroyed.
    bool Start();

    uint16_t GetPort() const { return m_port; }
    Session& GetSession() { return m_session; }
    bool IsClientReady() const { return m_clientReady.load(); }
    void SetMaxRate(uint32_t bytesPerSecond) { m_maxRate = bytesPerSecond; }
    uint32_t GetMaxRate() const { return m_maxRate.load(); }

    // Has the session send its user-session list once the client is ready.
    void SendSessionInfo();
    // Ends the connection: the reader and the writer end (they are joined
    // at destruction).
    void StopListenerAndWriter();
    // Where the session-end report goes when the server is destroyed (set
    // before Start); none when unset. A connection that never passed
    // AuthStage1 reports nothing.
    void SetSessionEndReporter(SessionEndReporter& reporter) { m_reporter = &reporter; }
    // True while the connection runs and its viewer has not reached
    // ClientReady.
    bool IsWaitingForAuthentication() const { return IsRunning() && !m_clientReady.load(); }
    // Gives a relayed connection back to the caller (used when Start failed).
    int ReleaseConnection();
    // How far the handshake has come (FairAdmission's progress) and since
    // when the connection waits, for choosing whom to close at the cap.
    int AdmissionProgress() const { return m_admissionProgress.load(); }
    std::chrono::steady_clock::time_point WaitingSince() const { return m_connectedAt.load(); }
    bool IsRelayed() const { return m_relayed; }

    // Nanoseconds the writer still sleeps after a chunk of `chunkSize` bytes
    // that took `elapsedNs` since it began waiting for it, at `maxRate`
    // bytes per second (0: no cap).
    static uint64_t PacingDelayNs(size_t chunkSize, uint32_t maxRate, uint64_t elapsedNs);

protected:
    void Listener() override;

private:
    bool SocketInit();
    bool ListenerInit();
    bool AcceptConnection();
    void StartWriter();
    // Waits until the connection is readable; false on time-out or stop.
    bool WaitReadable(int timeoutMs);
    // Reads exactly `length` bytes into `buf`, growing it as they arrive;
    // false (and logged) when the connection ends, fails, stops or the
    // bytes are not all there by `deadline`.
    bool SocketRead(std::vector<uint8_t>& buf, size_t length, std::chrono::steady_clock::time_point deadline);
    std::chrono::steady_clock::time_point HandshakeDeadline() const;
    // Runs one frame's packet; false when the connection must end after its
    // reply.
    bool HandleFrame(const std::vector<uint8_t>& frame);
    // Raises the admission progress for an accepted handshake packet.
    void NoteHandshakeStep(PacketType type);
    // Counts a refused packet; false when it ends the connection.
    bool NoteRefusedPacket();
    void SetNoDelay();
    // Waits until the writer has sent everything queued so far.
    void WaitUntilSent();
    // Waits while the send queue is above kReaderHighWaterBytes; false when
    // the connection stopped meanwhile.
    bool WaitForReplyRoom();
    void SendClientInfo();
    void SocketWriter();
    bool WriteChunk(const std::vector<uint8_t>& chunk);
    void PaceSleep(uint64_t ns);
    void SubmitSessionEndReport();

    ChunkQueue m_queue;
    Session m_session;
    std::atomic<bool> m_clientReady{false};
    uint16_t m_port;
    std::atomic<int> m_connSocket{-1};
    const bool m_relayed;
    PacketType m_expectedType = PT_HELLO;
    std::atomic<bool> m_writerRunning{false};
    std::atomic<uint64_t> m_bytesWritten{0};
    std::thread m_writer;
    std::atomic<uint32_t> m_maxRate{kDefaultMaxRate};
    SessionEndReporter* m_reporter = nullptr;
    // Written by the reader at accept, read by Servman.
    std::atomic<std::chrono::steady_clock::time_point> m_connectedAt{std::chrono::steady_clock::now()};
    std::atomic<int> m_admissionProgress{0};
    uint32_t m_refusedPackets = 0;
    bool m_authStage1Passed = false;

    // Lets a stop cut short the writer's pacing sleep.
    std::mutex m_paceMutex;
    std::condition_variable m_paceCond;
};
