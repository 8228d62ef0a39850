#pragma once
// Per-connection state of one viewer connection. Every outgoing packet passes
// through SendPacket, which encodes it and queues the frame for the
// connection's writer under one mutex, so sequence numbers and cipher
// counters reach the wire in queue order whatever thread sends.
//
// Lock order: send mutex, then image-window mutex. The agent-link mutex
// guards only the link pointer and is taken alone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/handshake/AccountRecord.h"
#include "session/codec/IPacketCodecOwner.h"
#include "session/PacketType.h"
#include "session/SessionSink.h"
#include "session/SessionStatistics.h"

class AgentComms;
class ChunkQueue;
class FileTransfers;
struct GeneralMessage;
class PacketDecoder;
class PacketEncoder;
class SessionsMap;
class SessionKeyExchange;
class SysShell;
class TcpTunnels;

using ConnectionMode = uint32_t;

class Session : public IPacketCodecOwner {
public:
    // Longest wait for a virtual terminal switch to complete, and the
    // pause between looks at the active terminal meanwhile.
    static constexpr std::chrono::milliseconds kVtSwitchTimeout{5000};
    static constexpr std::chrono::milliseconds kVtSwitchPoll{50};
    // Number of viewer sessions whose client is ready (supplied by Servman).
    using ReadySessionCounter = std::function<int()>;

    // Image bytes that may be sent and not yet acknowledged by the viewer.
    static constexpr uint64_t kImageWindowBytes = 65535;
    // Size of the frame header the agent puts in front of every frame, and
    // the place of its checksum.
    static constexpr size_t kFrameHeaderSize = 60;
    static constexpr size_t kFrameChecksumOffset = 56;
    static constexpr size_t kKeyMaterialSize = 256;

    Session(ChunkQueue& sendQueue, SessionsMap& sessionsMap, ReadySessionCounter readySessions);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Binds the session to the active graphical user session: makes the
    // link that follows that session's agent, now or once one appears.
    // Always true.
    bool Init(ConnectionMode mode);
    // The connection is established (ClientReady answered): from now on the
    // link may connect and agent data may reach the viewer.
    void StartDesktopLink();

    // Encodes one packet and queues its frame (length word, then the bytes).
    // Callable from any thread; an encoding failure queues nothing.
    void SendPacket(PacketType type, const uint8_t* data, size_t size);
    void SendPacket(PacketType type, std::string_view text);
    // As SendPacket, telling where the frame lies in the send queue.
    QueueSpan SendPacketTracked(PacketType type, const uint8_t* data, size_t size);

    // Relays one encoded frame of the agent (frame header first) as an image
    // packet, waiting while the viewer has too much image data
    // unacknowledged. Returns without sending once the session is closing
    // or while the link that read the frame is being stopped.
    void SendImage(uint8_t* frame, size_t size);
    // Ends present and later waits in SendImage (true) until called with
    // false; the link does so around stopping its image reader.
    void ReleaseImageWait(bool release);
    // The viewer's count of image bytes received; replaces the previous one.
    virtual void AckImageBytes(uint64_t acknowledged);
    // Called by the encoder, under the send mutex, for every image packet.
    void AddImageBytesInFlight(uint64_t n) override;
    // Releases every thread waiting in SendImage and keeps new ones from
    // waiting, and ends the shell and the tunnels. Called by the reader
    // when the connection ends; the destructor calls it too.
    void BeginClose();

    // Agent messages for the viewer: the monitor list (packet 83) and
    // clipboard data (packet 9); other types are not the viewer's business.
    // Each waits for room in the send queue, as frames do, so that an agent
    // (or whoever writes into its channel) cannot grow the daemon; it is
    // dropped when the session closes or the link is being stopped.
    void ForwardGeneralMsgToTcp(const GeneralMessage& message);
    // How often a general message waiting for room looks at those stops.
    static constexpr std::chrono::milliseconds kAgentRoomPoll{100};

    virtual void SetCompressionLevel(uint32_t level);
    virtual void SendToAgent(uint32_t type, const uint8_t* data, size_t size);
    // A viewer setting the agents linked later are given, not sent now.
    virtual void KeepForAgent(uint32_t type);
    void RequestMonitorList();
    // 1 when the user-session map holds an active X11 session, 0 otherwise.
    virtual uint32_t GetActiveSessionGraphics();

    // Session list (packet 89) and session change (packet 91).
    void SendSessionInfo();
    std::string GetTsSessionInfoXml();
    void SendSessionChanged(int64_t viewId);

    // Authentication keys of the two directions (set by the handshake).
    void ApplyAuthenticationKeys();
    void SetSendAuthParams(std::string secret, std::vector<uint8_t> salt, uint32_t rounds);
    void SetReceiveAuthParams(std::string secret, std::vector<uint8_t> salt, uint32_t rounds);

    // Stream ciphers from the negotiated key material: the counter block is
    // the MD5 of its first quarter, the key the SHA-256 of the rest (32, 24
    // or 16 bytes of it for AES mode 3, 2 or other). False, changing
    // nothing, when a cipher is already set.
    bool SetEncoderCipher(const uint8_t* keyMaterial, size_t size, uint32_t aesMode, bool withTag);
    bool SetDecoderCipher(const uint8_t* keyMaterial, size_t size, uint32_t aesMode, bool withTag);

    // Shows the user session of view id `viewId` (decimal text) on the
    // console; false when there is no such session or the switch fails.
    bool SwitchVt(std::string_view viewId);
    virtual bool SwitchVirtualTerminal(const std::string& loginSessionId);

    int GetReadySessionCount() const;

    // Key pairs of the two key exchanges (secp521r1) and their rounds, drawn
    // from 256 to 512. True only when both pairs were generated.
    bool GenerateDhKeys();
    std::string GetAgentPublicKey() const;
    std::string GetViewerPublicKey() const;
    // Mixes each exchange's shared secret with the viewer's public key into
    // the encoder (agent exchange) and decoder (viewer exchange) key material.
    bool DeriveEncryptionKeysFromSharedSecrets();
    bool DeriveEncryptionKeyFromSharedSecret(SessionKeyExchange& exchange, const std::string& peerPublicKey,
                                             uint32_t rounds, std::vector<uint8_t>& keyMaterial);

    // Set once ClientReady is answered: the handshake is over and may not
    // run again on this connection.
    bool IsHandshakeDone() const { return m_handshakeDone; }
    void SetHandshakeDone() { m_handshakeDone = true; }
    // Asked by a handler whose reply must be the connection's last.
    void RequestCloseAfterReply() { m_closeAfterReply = true; }
    bool IsCloseAfterReplyRequested() const { return m_closeAfterReply; }

    SessionStatistics& GetStatistics() { return m_statistics; }
    AccountRecord& GetAccountRecord() { return m_accountRecord; }
    SessionsMap& GetSessionsMap() { return m_sessionsMap; }
    PacketDecoder& GetDecoder() { return *m_decoder; }
    // The session's upload and download endpoints.
    FileTransfers& GetFileTransfers() { return *m_fileTransfers; }

    bool IsInitialized() const { return m_initialized; }

    int32_t GetAnswerMode() const { return m_answerMode; }
    void SetAnswerMode(int32_t mode) { m_answerMode = mode; }
    uint32_t GetAesKeySize() const { return m_aesKeySize; }
    void SetAesKeySize(uint32_t bits) { m_aesKeySize = bits; }
    bool IsAesEnabled() const { return m_aesEnabled; }
    void SetAesEnabled(bool on) { m_aesEnabled = on; }
    bool IsAesTagEnabled() const { return m_aesTagEnabled; }
    void SetAesTagEnabled(bool on) { m_aesTagEnabled = on; }
    bool IsHmacRequired() const override { return m_hmacRequired; }
    void SetHmacRequired(bool on) override { m_hmacRequired = on; }
    const std::vector<uint8_t>& GetReceiveHmacKey() const override { return m_receiveHmacKey; }
    void SetReceiveHmacKey(std::vector<uint8_t> key) override;
    uint32_t GetSessionStartAttempts() const override { return m_sessionStartAttempts; }
    void SetSessionStartAttempts(uint32_t n) { m_sessionStartAttempts = n; }

    const std::string& GetAccountName() const { return m_accountName; }
    void SetAccountName(std::string name) { m_accountName = std::move(name); }
    const std::string& GetAccountPassword() const { return m_accountPassword; }
    void SetAccountPassword(std::string password);
    const std::string& GetChallenge() const { return m_challenge; }
    void SetChallenge(std::string challenge) { m_challenge = std::move(challenge); }
    void ClearChallenge() { m_challenge.clear(); }
    const std::string& GetHelloSalt() const { return m_helloSalt; }
    void SetHelloSalt(std::string salt) { m_helloSalt = std::move(salt); }
    const std::string& GetSessionId() const { return m_sessionId; }
    void SetSessionId(std::string id) { m_sessionId = std::move(id); }

    const std::string& GetAgentKeyViewerPk() const { return m_agentKeyViewerPk; }
    void SetAgentKeyViewerPk(std::string pk) { m_agentKeyViewerPk = std::move(pk); }
    uint32_t GetAgentKeyRounds() const { return m_agentKeyRounds; }
    void SetAgentKeyRounds(uint32_t n) { m_agentKeyRounds = n; }
    const std::string& GetViewerKeyViewerPk() const { return m_viewerKeyViewerPk; }
    void SetViewerKeyViewerPk(std::string pk) { m_viewerKeyViewerPk = std::move(pk); }
    uint32_t GetViewerKeyRounds() const { return m_viewerKeyRounds; }
    void SetViewerKeyRounds(uint32_t n) { m_viewerKeyRounds = n; }
    bool IsKeyExchangeAccepted() const { return m_keyExchangeAccepted; }
    void SetKeyExchangeAccepted(bool on) { m_keyExchangeAccepted = on; }

    std::vector<uint8_t>& GetEncoderKeyMaterial() { return m_encoderKeyMaterial; }
    std::vector<uint8_t>& GetDecoderKeyMaterial() { return m_decoderKeyMaterial; }

    // The session's remote shell and TCP tunnels.
    SysShell& GetShell() { return *m_shell; }
    TcpTunnels& GetTunnels() { return *m_tunnels; }
    // Waits at most `maxWaitMs` for room in the send queue; true when there
    // is room (producers that read without end call it before each packet).
    bool WaitForSendRoom(int maxWaitMs);

    bool IsRdpEnabled() const { return m_rdpEnabled; }
    uint32_t GetRdpPort() const { return m_rdpPort; }

private:
    void EnqueueToSocketBuffer(const uint8_t* data, size_t size);
    // True once the send queue has room for an agent's message; false when
    // the session closes or the link that read it is being stopped.
    bool WaitForAgentMessageRoom();
    // Builds the link that follows the active session's agent (it connects
    // once the sessions map reports that agent and the connection is
    // established); a session has one link for its whole life.
    void CreateAgentLink(int agentPid);
    std::shared_ptr<AgentComms> AgentLink() const;

    uint64_t m_imageBytesSent = 0;
    uint64_t m_imageBytesAcked = 0;
    bool m_closing = false;
    bool m_imageWaitReleased = false;
    std::mutex m_imageMutex;
    uint32_t m_frameCounter = 1;
    std::condition_variable m_imageCond;

    ReadySessionCounter m_readySessions;

    std::string m_sendAuthSecret;
    std::string m_receiveAuthSecret;
    std::vector<uint8_t> m_sendAuthSalt;
    std::vector<uint8_t> m_receiveAuthSalt;
    uint32_t m_sendAuthRounds = 0;
    uint32_t m_receiveAuthRounds = 0;

    std::string m_agentKeyViewerPk;
    uint32_t m_agentKeyRounds = 0;
    std::string m_viewerKeyViewerPk;
    uint32_t m_viewerKeyRounds = 0;
    bool m_keyExchangeAccepted = false;
    std::unique_ptr<SessionKeyExchange> m_agentKeyExchange;
    std::unique_ptr<SessionKeyExchange> m_viewerKeyExchange;
    bool m_handshakeDone = false;
    bool m_closeAfterReply = false;

    std::unique_ptr<PacketDecoder> m_decoder;
    std::vector<uint8_t> m_receiveHmacKey;
    std::unique_ptr<PacketEncoder> m_encoder;
    std::unique_ptr<FileTransfers> m_fileTransfers;

    int32_t m_answerMode = 0;
    uint32_t m_aesKeySize = 0;
    std::string m_accountName;
    std::string m_accountPassword;
    std::string m_challenge;
    std::string m_helloSalt;
    std::string m_sessionId;
    std::vector<uint8_t> m_encoderKeyMaterial;
    std::vector<uint8_t> m_decoderKeyMaterial;
    bool m_aesEnabled = false;
    bool m_aesTagEnabled = false;
    bool m_hmacRequired = false;
    uint32_t m_sessionStartAttempts = 0;
    AccountRecord m_accountRecord;

    // Guards the link pointer only, never a wait.
    mutable std::mutex m_agentMutex;

    std::vector<std::string> m_consoleDevices{"/dev/tty0",  "/dev/tty",     "/dev/vc/0",
                                              "/dev/systty", "/proc/self/fd/0", "/dev/console"};

    bool m_rdpEnabled = false;
    uint32_t m_rdpPort = 3389;

    ChunkQueue& m_sendQueue;
    std::mutex m_sendMutex;

    bool m_initialized = false;
    SessionStatistics m_statistics;
    std::string m_lastSessionList;
    // What the last list was built from: the map's version and the view the
    // link showed. The guardian asks every turn; the list, with its user
    // database lookups, is built again only when one of them changed.
    std::optional<std::pair<uint64_t, int64_t>> m_sessionListBasis;
    SessionsMap& m_sessionsMap;

    // Last members: they are made after and stopped before everything
    // their threads use.
    std::shared_ptr<AgentComms> m_agentLink;  // guarded by m_agentMutex
    std::unique_ptr<SysShell> m_shell;
    std::unique_ptr<TcpTunnels> m_tunnels;
};
