#include "session/handshake/AuthStage1Packet.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "common/Digests.h"
#include "common/Log.h"
#include "common/PacketElements.h"
#include "common/Random.h"
#include "common/StringCipher.h"
#include "common/SecretText.h"
#include "session/handshake/ServerIdentity.h"
#include "session/handshake/Handshake.h"
#include "session/handshake/HandshakeSession.h"
#include "session/Session.h"

namespace {

constexpr size_t kLoginNameMax = 256;

std::string ComputerName() {
    char name[HandshakeLimits::kHostNameMax + 1] = {};
    if (gethostname(name, HandshakeLimits::kHostNameMax) != 0) return {};
    return name;
}

bool RunsAsRoot() {
    char login[kLoginNameMax + 1] = {};
    return getlogin_r(login, kLoginNameMax) == 0 && std::strcmp(login, "root") == 0;
}

}  // namespace

AuthStage1Packet::~AuthStage1Packet() {
    OPENSSL_cleanse(m_agentSendSalt.data(), m_agentSendSalt.size());
    OPENSSL_cleanse(m_viewerSendSalt.data(), m_viewerSendSalt.size());
    if (!m_derivedPassword.empty()) OPENSSL_cleanse(m_derivedPassword.data(), m_derivedPassword.size());
}

bool AuthStage1Packet::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    Session& session = GetSession();
    if (RefusedAfterClientReady(session, "AUTH_STAGE1", nextExpected)) return false;
    std::string text;
    const bool ok = FormResponse(text);
    session.ClearChallenge();
    if (session.GetAnswerMode() > 1) TurnOnAuthentication();
    nextExpected = ok ? PT_AUTH_STAGE2 : PT_HELLO;
    AppendReply(reply, text);
    return ok;
}

bool AuthStage1Packet::FormResponse(std::string& out) {
    Session& session = GetSession();
    const std::string_view payload = PayloadText();

    SecretText answer;
    if (!GetElementValue(payload, "ANSWER", answer.text)) {
        LOG_ERROR("LOGIN - Challenge answer not found.");
        out = "<FAILED/><INVALID/>";
        return false;
    }
    int32_t packetAnswerMode = 0;
    std::string modeText;
    if (GetElementValue(payload, "ANSWER_MODE", modeText)) {
        GetElementInt(payload, "ANSWER_MODE", packetAnswerMode, 0);
        session.SetAnswerMode(packetAnswerMode);
    }

    SecretText serverPassword;
    serverPassword.text = ServerIdentity::GetInstance().GetServerPassword();
    auto checked = ValidateChallenge(session.GetChallenge(), answer.text, session.GetAnswerMode(), session.GetHelloSalt(),
                                     serverPassword.text);
    if (!checked) {
        LOG_ERROR("LOGIN - Wrong challenge response.");
        out = "<FAILED/><AUTH_FAILURE/>";
        return false;
    }
    session.SetAccountName(kBuiltInAccountName);
    if (!checked->derivedPassword.empty()) {
        m_derivedPassword = std::move(checked->derivedPassword);
        session.SetAccountPassword(std::string(m_derivedPassword.begin(), m_derivedPassword.end()));
    } else {
        session.SetAccountPassword(serverPassword.text);
    }
    AccountRecord& account = session.GetAccountRecord();
    const uint8_t manageUsers = account.manageUsers;
    account = BuiltInAccountRecord();
    account.manageUsers = manageUsers;
    LOG_INFO("LOGIN - Step 2: Session validated.");

    std::string request;
    if (!GetElementValue(payload, "SESSION_REQ", request)) {
        LOG_ERROR("LOGIN - Session request not found.");
        out = "<FAILED/><SESSION_REQ_NOT_FOUND/>";
        return false;
    }
    if (session.GetReadySessionCount() > 1) {
        LOG_ERROR("LOGIN - Step 2a: Only one active session allowed");
        out = "<FAILED/><TOO_MANY_SESSIONS/>";
        return false;
    }
    session.Init(0);

    const int32_t mode = DecryptSessionRequestV2(request, packetAnswerMode);
    if (mode < 0) {
        LOG_ERROR("LOGIN - Invalid session request.");
        out = "<FAILED/><INVALID_SESSION_REQ/>";
        return false;
    }
    if (!IsSessionModeAllowed(mode, account)) {
        LOG_ERROR("LOGIN - Step 2a: Failed to validate session type.");
        out = "<FAILED/><SESSION_MODE_NOT_ALLOWED/>";
        return false;
    }

    SecretText base;
    base.text = RandomString(HandshakeLimits::kKeyBaseLength);
    auto material = MakeKeyMaterial(session.GetAnswerMode(), session.GetAccountName(), session.GetAccountPassword(),
                                    AsBytes(base.text));
    if (!material) {
        LOG_ERROR("LOGIN - Step 2a: Failed to generate key.");
        out = "<FAILED/><KEY_FAILURE/>";
        return false;
    }
    ReplaceKeyMaterial(session.GetEncoderKeyMaterial(), std::move(*material));
    session.SetSessionId(GenerateSessionId());
    BuildSessionResponse(out, session.GetAccountName(), session.GetAccountPassword(), session.GetSessionId(), account,
                         base.text);
    return true;
}

int32_t AuthStage1Packet::DecryptSessionRequestV2(std::string_view request, int32_t packetAnswerMode) {
    Session& session = GetSession();
    if (session.GetChallenge().empty() || session.GetAccountName().empty() || session.GetAccountPassword().empty()) {
        LOG_ERROR("Wrong data passed to decrypt session req.");
        return -1;
    }
    std::vector<uint8_t> key = DeriveSessionKey(packetAnswerMode, session.GetChallenge(), session.GetAccountName(),
                                                session.GetAccountPassword());
    StringCipher cipher(key, StringCipherModeFor(packetAnswerMode));
    OPENSSL_cleanse(key.data(), key.size());
    if (!cipher.DecryptBase64(request)) {
        LOG_ERROR("Failed to decrypt session request.");
        return -1;
    }
    std::string modeText;
    if (!GetElementValue(cipher.GetDecryptedText(), "MODE", modeText)) {
        LOG_ERROR("Session type not found.");
        return -1;
    }
    const int32_t mode = SessionModeFromText(modeText);
    session.GetStatistics().SetSessionMode(static_cast<uint32_t>(mode));
    return mode;
}

void AuthStage1Packet::BuildSessionResponse(std::string& out, const std::string& name, const std::string& password,
                                            const std::string& sessionId, const AccountRecord& account,
                                            const std::string& base) {
    Session& session = GetSession();
    const int cipherMode = StringCipherModeFor(session.GetAnswerMode());
    WriteStartElement(out, "response");
    WriteEmptyElement(out, "validated");
    WriteElement(out, "id", sessionId);
    WriteElement(out, "version", kProtocolVersionText);
    WriteElement(out, "proto_version", kProtocolVersionText);
    WriteElement(out, "service", "1");

    std::vector<uint8_t> key = DeriveSessionKey(session.GetAnswerMode(), sessionId, name, password);
    StringCipher sessionCipher(key, cipherMode);
    OPENSSL_cleanse(key.data(), key.size());
    sessionCipher.Encrypt(base);
    WriteElement(out, "session", sessionCipher.GetEncryptedBase64());

    const SaltValue agentSalt = MakeSalt(0);
    const SaltValue viewerSalt = MakeSalt(0);
    std::copy_n(agentSalt.bytes.begin(), kSendSaltBytes, m_agentSendSalt.begin());
    m_agentSendSaltNumber = agentSalt.number;
    std::copy_n(viewerSalt.bytes.begin(), kSendSaltBytes, m_viewerSendSalt.begin());
    m_viewerSendSaltNumber = viewerSalt.number;

    std::optional<KeyExchangeOffer> offer;
    if (session.GenerateDhKeys()) {
        offer = KeyExchangeOffer{session.GetAgentPublicKey(), session.GetAgentKeyRounds(),
                                 session.GetViewerPublicKey(), session.GetViewerKeyRounds()};
    }
    // The parameters carry the send salts in the clear.
    SecretText inner;
    inner.text = BuildSessionParams(account, agentSalt.text, viewerSalt.text, offer, ComputerName(), RunsAsRoot());
    StringCipher infoCipher(session.GetEncoderKeyMaterial(), cipherMode);
    infoCipher.Encrypt(inner.text);
    WriteElement(out, "sessioninfo", infoCipher.GetEncryptedBase64());
    WriteEndElement(out, "response");
}

void AuthStage1Packet::TurnOnAuthentication() {
    LOG_INFO("Turning on authentication...");
    Session& session = GetSession();
    SecretText serverPassword;
    serverPassword.text = ServerIdentity::GetInstance().GetServerPassword();
    session.SetReceiveAuthParams(serverPassword.text,
                                 std::vector<uint8_t>(m_viewerSendSalt.begin(), m_viewerSendSalt.end()),
                                 m_viewerSendSaltNumber + HandshakeLimits::kSaltRoundsBase);
    session.SetSendAuthParams(serverPassword.text,
                              std::vector<uint8_t>(m_agentSendSalt.begin(), m_agentSendSalt.end()),
                              m_agentSendSaltNumber + HandshakeLimits::kSaltRoundsBase);
}
