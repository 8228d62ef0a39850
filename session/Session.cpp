#include "session/Session.h"

#include <fcntl.h>
#include <linux/vt.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <span>
#include <thread>
#include <utility>

#include "common/CommandRunner.h"
#include "common/Digests.h"
#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "common/StreamCipher.h"
#include "common/TextUtils.h"
#include "session/ChunkQueue.h"
#include "session/FixedAuthKey.h"
#include "session/files/FileTransfers.h"
#include "session/SessionsMap.h"
#include "session/codec/PacketDecoder.h"
#include "session/codec/PacketEncoder.h"
#include "session/handshake/SessionKeyExchange.h"
#include "session/shell/SysShell.h"
#include "session/tunnels/TcpTunnels.h"
#include "config/ConfigManager.h"
#include "common/Random.h"
#include "session/desktop/AgentComms.h"

namespace {

void WipeString(std::string& s) {
    if (!s.empty()) {
        OPENSSL_cleanse(s.data(), s.size());
    }
    s.clear();
}

void WipeBytes(std::vector<uint8_t>& v) {
    if (!v.empty()) {
        OPENSSL_cleanse(v.data(), v.size());
    }
    v.clear();
}

void PutU32Le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The cipher for one direction from its key material (see SetEncoderCipher).
std::unique_ptr<StreamCipher> MakeStreamCipher(const uint8_t* keyMaterial, size_t size, uint32_t aesMode,
                                               bool withTag) {
    const size_t quarter = size / 4;
    auto counterBlock = Md5(std::span<const uint8_t>(keyMaterial, quarter));
    auto key = Sha256(std::span<const uint8_t>(keyMaterial + quarter, size - quarter));
    if (!counterBlock || !key) {
        return nullptr;
    }
    const size_t keyLength = aesMode == 3 ? 32 : aesMode == 2 ? 24 : 16;
    auto cipher = std::make_unique<StreamCipher>(counterBlock->data(), key->data(), keyLength, withTag);
    OPENSSL_cleanse(counterBlock->data(), counterBlock->size());
    OPENSSL_cleanse(key->data(), key->size());
    return cipher;
}

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

}  // namespace

Session::Session(ChunkQueue& sendQueue, SessionsMap& sessionsMap, ReadySessionCounter readySessions)
    : m_readySessions(std::move(readySessions)),
      m_encoderKeyMaterial(kKeyMaterialSize, 0),
      m_decoderKeyMaterial(kKeyMaterialSize, 0),
      m_sendQueue(sendQueue),
      m_sessionsMap(sessionsMap) {
    LOG_INFO("Constr. TCP (UDP) server - fn: {}", m_readySessions ? "true" : "false");
    m_decoder = std::make_unique<PacketDecoder>(*this);
    m_encoder = std::make_unique<PacketEncoder>(*this);
    m_fileTransfers = std::make_unique<FileTransfers>();
    const SessionSink sink{
        [this](PacketType type, const uint8_t* data, size_t size) { SendPacket(type, data, size); },
        [this](int maxWaitMs) { return WaitForSendRoom(maxWaitMs); },
        [this](PacketType type, const uint8_t* data, size_t size) { return SendPacketTracked(type, data, size); },
        [this] { return m_sendQueue.PoppedBytesTotal(); }};
    m_shell = std::make_unique<SysShell>(sink);
    m_tunnels = std::make_unique<TcpTunnels>(sink);
}

Session::~Session() {
    // Their threads send through this session: they end first.
    m_shell.reset();
    m_tunnels.reset();
    BeginClose();
    {
        // Its image thread may wait in SendImage: BeginClose released it.
        std::shared_ptr<AgentComms> link;
        {
            std::lock_guard<std::mutex> lock(m_agentMutex);
            link = std::move(m_agentLink);
        }
        link.reset();
    }
    if (m_initialized) {
        LOG_INFO("Session closed.");
    }
    WipeString(m_sendAuthSecret);
    WipeString(m_receiveAuthSecret);
    WipeBytes(m_sendAuthSalt);
    WipeBytes(m_receiveAuthSalt);
    WipeBytes(m_receiveHmacKey);
    WipeString(m_accountPassword);
    WipeBytes(m_encoderKeyMaterial);
    WipeBytes(m_decoderKeyMaterial);
}

void Session::BeginClose() {
    // Nobody reads any more: the shell and the tunnels end with the
    // connection, not when the session is reaped.
    if (m_shell) {
        m_shell->Stop();
    }
    if (m_tunnels) {
        m_tunnels->StopAll();
    }
    {
        std::lock_guard<std::mutex> lock(m_imageMutex);
        m_closing = true;
        m_imageBytesSent = 0;
        m_imageBytesAcked = 0;
    }
    m_imageCond.notify_all();
}

bool Session::Init(ConnectionMode mode) {
    const auto [vid, info] = m_sessionsMap.FindActive();
    CreateAgentLink(vid != SessionsMap::kNoVid ? info.agentPid : 0);
    if (vid == SessionsMap::kNoVid || info.agentPid == 0) {
        LOG_ERROR("Could not find any agent to connect to. Enabling only Shell.");
    }
    m_statistics.SetConnMode(mode);
    // The shell's user is taken from the session's agent when the shell
    // opens, not now: this agent may have ended and its pid gone to another
    // process by then.
    m_shell->Init(
        [this, sid = info.sid]() -> ShellAgent {
            SessionInfo now;
            if (sid.empty()) {
                now = m_sessionsMap.FindActive().second;
            } else {
                for (const auto& [entryVid, entry] : m_sessionsMap.GetAll()) {
                    if (entry.sid == sid) {
                        now = entry;
                    }
                }
            }
            return ShellAgent{now.agentPid, now.agentStart};
        },
        ConfigManager::GetInstance().GetConfig().userHasAdminPrivileges);
    m_initialized = true;
    return true;
}

void Session::CreateAgentLink(int agentPid) {
    if (AgentLink()) {
        return;
    }
    LOG_DEBUG("Linking to the agent of the active session (PID: {}).", agentPid);
    auto link = std::make_shared<AgentComms>(
        m_sessionsMap, [this](uint8_t* frame, size_t size) { SendImage(frame, size); },
        [this](const GeneralMessage& message) { ForwardGeneralMsgToTcp(message); },
        [this](PacketType type, const uint8_t* data, size_t size) { SendPacket(type, data, size); });
    link->SetImageWaitRelease([this](bool release) { ReleaseImageWait(release); });
    if (agentPid > 0) {
        // Known already: the link connects as soon as it is enabled rather
        // than at the guardian's next pass.
        link->AgentChangeNotify(agentPid);
    }
    std::lock_guard<std::mutex> lock(m_agentMutex);
    m_agentLink = std::move(link);
}

std::shared_ptr<AgentComms> Session::AgentLink() const {
    std::lock_guard<std::mutex> lock(m_agentMutex);
    return m_agentLink;
}

void Session::StartDesktopLink() {
    if (const auto link = AgentLink()) {
        link->Enable();
    }
}

void Session::SendPacket(PacketType type, std::string_view text) {
    SendPacket(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Session::SendPacket(PacketType type, const uint8_t* data, size_t size) {
    SendPacketTracked(type, data, size);
}

QueueSpan Session::SendPacketTracked(PacketType type, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    std::vector<uint8_t> encoded;
    if (!m_encoder->EncodePacket(type, data, size, encoded) || encoded.empty()) {
        return {};
    }
    // Every push happens under the send mutex, so the frame lies exactly
    // between the totals before and after it.
    QueueSpan span;
    span.begin = m_sendQueue.PushedBytesTotal();
    const auto n = static_cast<uint32_t>(encoded.size());
    const std::array<uint8_t, 4> length{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                        static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    EnqueueToSocketBuffer(length.data(), length.size());
    EnqueueToSocketBuffer(encoded.data(), encoded.size());
    m_statistics.AddSent(type, static_cast<uint64_t>(encoded.size()) + length.size());
    span.end = m_sendQueue.PushedBytesTotal();
    return span;
}

bool Session::WaitForSendRoom(int maxWaitMs) {
    return m_sendQueue.WaitForRoomFor(std::chrono::milliseconds(maxWaitMs));
}

void Session::EnqueueToSocketBuffer(const uint8_t* data, size_t size) {
    if (size == 0 || data == nullptr) {
        LOG_ERROR("Buffer to enqueue is null.");
        return;
    }
    m_sendQueue.Push(data, size);
}

void Session::SendImage(uint8_t* frame, size_t size) {
    if (frame == nullptr || size < kFrameHeaderSize) {
        LOG_ERROR("Image frame of {} bytes is shorter than its header -> dropped.", size);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_imageMutex);
        // Acknowledged may run ahead of sent (the counters are reset at
        // close); that is no backlog at all.
        m_imageCond.wait(lock, [this] {
            return m_closing || m_imageWaitReleased || m_imageBytesSent <= m_imageBytesAcked ||
                   m_imageBytesSent - m_imageBytesAcked <= kImageWindowBytes;
        });
        if (m_closing || m_imageWaitReleased) {
            return;
        }
    }
    PutU32Le(frame, m_frameCounter);
    PutU32Le(frame + kFrameChecksumOffset, Checksum(std::span<const uint8_t>(frame, kFrameChecksumOffset)));
    SendPacket(PT_IMAGE, frame, size);
    ++m_frameCounter;
}

void Session::ReleaseImageWait(bool release) {
    {
        std::lock_guard<std::mutex> lock(m_imageMutex);
        m_imageWaitReleased = release;
    }
    m_imageCond.notify_all();
}

void Session::AckImageBytes(uint64_t acknowledged) {
    {
        std::lock_guard<std::mutex> lock(m_imageMutex);
        m_imageBytesAcked = acknowledged;
    }
    m_imageCond.notify_all();
}

void Session::AddImageBytesInFlight(uint64_t n) {
    {
        std::lock_guard<std::mutex> lock(m_imageMutex);
        m_imageBytesSent += n;
    }
    m_imageCond.notify_all();
}

void Session::ForwardGeneralMsgToTcp(const GeneralMessage& message) {
    PacketType type = 0;
    switch (static_cast<GeneralMessageType>(message.type)) {
        case GeneralMessageType::MonitorInfo:
            LOG_INFO("Received monitor info packet from agent - sending out.");
            type = PT_MONITOR_INFO;
            break;
        case GeneralMessageType::Clipboard:
            LOG_INFO("Received clipboard packet from agent - sending out.");
            type = PT_GET_CLIPBOARD;
            break;
        default:
            return;
    }
    if (!WaitForAgentMessageRoom()) {
        LOG_INFO("Agent message {} of {} bytes dropped: the desktop link is ending.", message.type,
                 message.data.size());
        return;
    }
    SendPacket(type, message.data.data(), message.data.size());
}

bool Session::WaitForAgentMessageRoom() {
    while (!m_sendQueue.WaitForRoomFor(kAgentRoomPoll)) {
        if (m_sendQueue.IsStopped()) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_imageMutex);
        if (m_closing || m_imageWaitReleased) {
            return false;
        }
    }
    return true;
}

bool Session::SetEncoderCipher(const uint8_t* keyMaterial, size_t size, uint32_t aesMode, bool withTag) {
    // Other threads may be sending: the encoder changes under the send mutex.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_encoder->HasCipher()) {
        return false;
    }
    // The mode goes first: should the cipher not come about, the encoder then
    // refuses to send rather than sending in the clear what the viewer
    // expects enciphered.
    m_encoder->SetCipherMode(3);
    auto cipher = MakeStreamCipher(keyMaterial, size, aesMode, withTag);
    if (!cipher) {
        return false;
    }
    m_encoder->SetCipher(std::move(cipher));
    return true;
}

bool Session::SetDecoderCipher(const uint8_t* keyMaterial, size_t size, uint32_t aesMode, bool withTag) {
    if (m_decoder->HasCipher()) {
        return false;
    }
    auto cipher = MakeStreamCipher(keyMaterial, size, aesMode, withTag);
    if (!cipher) {
        return false;
    }
    m_decoder->SetCipher(std::move(cipher), withTag);
    return true;
}

bool Session::SwitchVt(std::string_view viewId) {
    uint64_t number = 0;
    const bool allDigits =
        !viewId.empty() && viewId.find_first_not_of("0123456789") == std::string_view::npos;
    if (!allDigits || !ParseFirstNumber(viewId, number)) {
        number = 0;
    }
    const auto vid = static_cast<SessionsMap::Vid>(number);
    if (vid != SessionsMap::kNoVid && m_sessionsMap.Contains(vid)) {
        return SwitchVirtualTerminal(m_sessionsMap.GetSid(vid));
    }
    LOG_ERROR("Requested (Viewer's) Session ID ({}) not found in our sessions map.", number);
    return false;
}

bool Session::SwitchVirtualTerminal(const std::string& loginSessionId) {
    // The id goes to loginctl as one argument, never through a shell.
    const CommandResult result = RunCommand({"loginctl", "show-session", loginSessionId, "-p", "VTNr"}, kSystemToolDeadline);
    if (!result.started || result.lines.empty()) {
        return false;
    }
    uint64_t vt = 0;
    if (!ParseFirstNumber(result.lines.front(), vt) || vt > 0xFFFF) {
        LOG_ERROR("Error extracting Virtual Terminal No.");
        return false;
    }
    int fd = -1;
    for (const auto& device : m_consoleDevices) {
        fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            break;
        }
    }
    if (fd < 0) {
        LOG_ERROR("Error while switching virtual terminal - could not open console.");
        return false;
    }
    // VT_WAITACTIVE would wait without limit on the session's reader (a
    // switch the display server never completes): the active terminal is
    // asked instead until it is the one asked for or the time is up.
    bool ok = ::ioctl(fd, VT_ACTIVATE, static_cast<int>(vt)) == 0;
    const auto deadline = std::chrono::steady_clock::now() + kVtSwitchTimeout;
    for (;;) {
        vt_stat state{};
        if (!ok || ::ioctl(fd, VT_GETSTATE, &state) != 0) {
            ok = false;
            break;
        }
        if (state.v_active == vt) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_ERROR("Virtual terminal {} did not become active within {} ms.", vt, kVtSwitchTimeout.count());
            ok = false;
            break;
        }
        std::this_thread::sleep_for(kVtSwitchPoll);
    }
    ::close(fd);
    if (!ok) {
        LOG_ERROR("Error while switching virtual terminal - ioctl error.");
    }
    return ok;
}

void Session::SetCompressionLevel(uint32_t level) {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_encoder->SetCompressionLevel(level);
}

void Session::SendToAgent(uint32_t type, const uint8_t* data, size_t size) {
    const auto link = AgentLink();
    // Without an agent link there is nobody to send to.
    if (!link) {
        return;
    }
    GeneralMessage message;
    message.type = type;
    if (data != nullptr && size > 0) {
        message.data.assign(data, data + size);
    }
    link->SendGeneralMessage(message);
}

void Session::KeepForAgent(uint32_t type) {
    if (const auto link = AgentLink()) {
        link->KeepViewerSetting(GeneralMessage{type, {}});
    }
}

void Session::RequestMonitorList() {
    if (const auto link = AgentLink()) {
        link->RequestMonitorInfo();
    }
}

uint32_t Session::GetActiveSessionGraphics() {
    return m_sessionsMap.ActiveGraphics();
}

std::string Session::GetTsSessionInfoXml() {
    // The current login session is the one the agent link shows; without a
    // link no entry is current.
    std::string currentSid;
    if (const auto link = AgentLink(); link && link->GetActiveVid() > SessionsMap::kNoVid) {
        currentSid = m_sessionsMap.Get(link->GetActiveVid()).sid;
    }

    std::string xml = kXmlDeclaration;
    xml += "<WTSSessions>";
    for (const auto& [vid, info] : m_sessionsMap.GetAll()) {
        if (info.graphics != kGraphicsX11) {
            continue;
        }
        LOG_DEBUG("Retrieving item {} / {} from the list.", vid, info.user);
        char host[65] = {};
        if (gethostname(host, sizeof(host) - 1) != 0) {
            host[0] = '\0';
        }
        std::string home;
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (getpwnam_r(info.user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            home = found->pw_dir != nullptr ? found->pw_dir : "";
            LOG_DEBUG("User Home Path - {}", home);
        } else {
            LOG_ERROR("Error getting home directory for the user {}.", info.user);
        }
        const int state = (!currentSid.empty() && info.sid == currentSid) ? 0 : 1;
        xml += fmt::format(
            "<WTSSession><id>{}</id><name>{}</name><state>{}</state><username>{}</username>"
            "<home_path>{}</home_path></WTSSession>",
            vid, host, state, info.user, home);
    }
    xml += "</WTSSessions>";
    return xml;
}

void Session::SendSessionInfo() {
    // Read before the list is built, so that a change meanwhile is seen at
    // the next turn.
    const auto shownNow = AgentLink();
    const std::pair<uint64_t, int64_t> basis{m_sessionsMap.Version(), shownNow ? shownNow->GetActiveVid() : -1};
    if (basis == m_sessionListBasis) {
        return;
    }
    m_sessionListBasis = basis;
    std::string list = GetTsSessionInfoXml();
    if (list == m_lastSessionList) {
        return;
    }
    LOG_INFO("Sending session info: {}", list);
    SendPacket(PT_SESSION_INFO, list);
    m_lastSessionList = std::move(list);
    // The session-changed packet follows only when the link shows a
    // session: not before its first switch, nor while it is down.
    const auto link = AgentLink();
    const int64_t shown = link ? link->GetActiveVid() : -1;
    if (shown > SessionsMap::kNoVid) {
        SendSessionChanged(shown);
    }
}

void Session::SendSessionChanged(int64_t viewId) {
    LOG_INFO("Sending session changed (new View ID: {}).", viewId);
    SendPacket(PT_SESSION_CHANGED, fmt::format("{}<sessionid>{}</sessionid>", kXmlDeclaration, viewId));
}

void Session::ApplyAuthenticationKeys() {
    // The keys of a failed step have no random salt and are the same for
    // every attempt: they come from one remembered derivation, so that
    // failing costs the daemon no key derivation.
    const auto derive = [](const std::string& secret, const std::vector<uint8_t>& salt, uint32_t rounds) {
        return FixedAuthKey::IsFixed(salt) ? FixedAuthKey::Derive(secret, salt, rounds, PacketEncoder::kHmacKeySize)
                                           : Pbkdf2(secret, salt, rounds, PacketEncoder::kHmacKeySize);
    };
    std::vector<uint8_t> sendKey = derive(m_sendAuthSecret, m_sendAuthSalt, m_sendAuthRounds);
    std::vector<uint8_t> receiveKey = derive(m_receiveAuthSecret, m_receiveAuthSalt, m_receiveAuthRounds);
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_encoder->SetDerivedHmacKey(std::move(sendKey));
    }
    m_decoder->SetDerivedKey(std::move(receiveKey), true);
}

namespace {

// Replaces one direction's authentication parameters, wiping the old ones.
void ReplaceAuthParams(std::string& secret, std::vector<uint8_t>& salt, uint32_t& rounds, std::string newSecret,
                       std::vector<uint8_t> newSalt, uint32_t newRounds) {
    WipeString(secret);
    WipeBytes(salt);
    secret = std::move(newSecret);
    salt = std::move(newSalt);
    rounds = newRounds;
}

}  // namespace

void Session::SetSendAuthParams(std::string secret, std::vector<uint8_t> salt, uint32_t rounds) {
    ReplaceAuthParams(m_sendAuthSecret, m_sendAuthSalt, m_sendAuthRounds, std::move(secret), std::move(salt), rounds);
}

void Session::SetReceiveAuthParams(std::string secret, std::vector<uint8_t> salt, uint32_t rounds) {
    ReplaceAuthParams(m_receiveAuthSecret, m_receiveAuthSalt, m_receiveAuthRounds, std::move(secret),
                      std::move(salt), rounds);
}

void Session::SetReceiveHmacKey(std::vector<uint8_t> key) {
    WipeBytes(m_receiveHmacKey);
    m_receiveHmacKey = std::move(key);
}

void Session::SetAccountPassword(std::string password) {
    WipeString(m_accountPassword);
    m_accountPassword = std::move(password);
}

int Session::GetReadySessionCount() const {
    return m_readySessions ? m_readySessions() : 0;
}

bool Session::GenerateDhKeys() {
    constexpr uint32_t kMinRounds = 256;
    constexpr uint32_t kMaxRounds = 512;
    try {
        m_agentKeyExchange = std::make_unique<SessionKeyExchange>(SessionKeyExchange::kSessionCurve);
        m_viewerKeyExchange = std::make_unique<SessionKeyExchange>(SessionKeyExchange::kSessionCurve);
        bool ok = m_agentKeyExchange->GenerateKey();
        if (ok) m_agentKeyRounds = RandomUInt32(kMinRounds, kMaxRounds);
        const bool viewerOk = m_viewerKeyExchange->GenerateKey();
        if (viewerOk) m_viewerKeyRounds = RandomUInt32(kMinRounds, kMaxRounds);
        return ok && viewerOk;
    } catch (const std::exception& e) {
        LOG_ERROR("Key exchange keys not generated - {}", e.what());
        return false;
    }
}

std::string Session::GetAgentPublicKey() const {
    return m_agentKeyExchange ? m_agentKeyExchange->GetPublicKey() : std::string();
}

std::string Session::GetViewerPublicKey() const {
    return m_viewerKeyExchange ? m_viewerKeyExchange->GetPublicKey() : std::string();
}

bool Session::DeriveEncryptionKeyFromSharedSecret(SessionKeyExchange& exchange, const std::string& peerPublicKey,
                                                  uint32_t rounds, std::vector<uint8_t>& keyMaterial) {
    if (!exchange.SetPeerPublicKey(peerPublicKey)) {
        LOG_INFO("Failed to set peer pk...");
        return false;
    }
    if (!exchange.GenSharedSecret()) {
        LOG_INFO("Failed to generate shared secret...");
        return false;
    }
    try {
        std::vector<uint8_t> derived = Pbkdf2(std::span<const uint8_t>(keyMaterial), exchange.GetSharedSecret(),
                                              rounds, static_cast<int64_t>(keyMaterial.size()));
        if (!keyMaterial.empty()) OPENSSL_cleanse(keyMaterial.data(), keyMaterial.size());
        keyMaterial = std::move(derived);
    } catch (const std::exception& e) {
        LOG_INFO("Exception while deriving key - {}", e.what());
        throw;
    }
    return true;
}

bool Session::DeriveEncryptionKeysFromSharedSecrets() {
    if (!m_agentKeyExchange || !m_viewerKeyExchange) return false;
    if (!DeriveEncryptionKeyFromSharedSecret(*m_agentKeyExchange, m_agentKeyViewerPk, m_agentKeyRounds,
                                             m_encoderKeyMaterial)) {
        LOG_INFO("Unable to derive local encryption key...");
        return false;
    }
    if (!DeriveEncryptionKeyFromSharedSecret(*m_viewerKeyExchange, m_viewerKeyViewerPk, m_viewerKeyRounds,
                                             m_decoderKeyMaterial)) {
        LOG_INFO("Unable to derive remote encryption key...");
        return false;
    }
    return true;
}
