#include "session/handshake/AuthStage2Packet.h"

#include <openssl/crypto.h>

#include "common/Digests.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/PacketElements.h"
#include "common/StringCipher.h"
#include "session/handshake/Handshake.h"
#include "session/handshake/HandshakeSession.h"
#include "session/Session.h"

AuthStage2Packet::~AuthStage2Packet() {
    if (!m_remoteSessionBaseKey.empty()) OPENSSL_cleanse(m_remoteSessionBaseKey.data(), m_remoteSessionBaseKey.size());
}

bool AuthStage2Packet::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received Stage 2...");
    Session& session = GetSession();
    if (RefusedAfterClientReady(session, "AUTH_STAGE2", nextExpected)) return false;
    nextExpected = PT_HELLO;

    std::string sessionText;
    if (!GetElementValue(PayloadText(), "SESSION", sessionText)) {
        LOG_ERROR("Remote session key not found.");
        AppendReply(reply, "<FAILED/><INVALID/>");
        return false;
    }
    if (!DecodeRemoteSessionBaseKey(sessionText)) {
        LOG_ERROR("Failed to decode remote session base key.");
        AppendReply(reply, "<FAILED/><INVALID/>");
        return false;
    }
    auto material = MakeKeyMaterial(session.GetAnswerMode(), session.GetAccountName(), session.GetAccountPassword(),
                                    AsBytes(m_remoteSessionBaseKey));
    if (!material) {
        LOG_ERROR("Failed to generate remote session key.");
        AppendReply(reply, "<FAILED/><KEY_FAILURE/>");
        return false;
    }
    ReplaceKeyMaterial(session.GetDecoderKeyMaterial(), std::move(*material));
    FindAndDecodeExtraSessionSettings();
    AppendReply(reply, "<OK/>");
    nextExpected = PT_SESSION_START;
    return true;
}

bool AuthStage2Packet::DecodeRemoteSessionBaseKey(std::string_view sessionText) {
    Session& session = GetSession();
    std::vector<uint8_t> key = DeriveSessionKey(session.GetAnswerMode(), session.GetSessionId(),
                                                session.GetAccountName(), session.GetAccountPassword());
    StringCipher cipher(key, StringCipherModeFor(session.GetAnswerMode()));
    OPENSSL_cleanse(key.data(), key.size());
    if (!cipher.DecryptBase64(sessionText)) return false;
    m_remoteSessionBaseKey = cipher.GetDecryptedText();
    return true;
}

void AuthStage2Packet::FindAndDecodeExtraSessionSettings() {
    Session& session = GetSession();
    std::string params;
    if (!GetElementValue(PayloadText(), "PARAMS", params)) return;
    std::vector<uint8_t> key = DeriveSessionKey(session.GetAnswerMode(), m_remoteSessionBaseKey,
                                                session.GetAccountName(), session.GetAccountPassword());
    StringCipher cipher(key, StringCipherModeFor(session.GetAnswerMode()));
    OPENSSL_cleanse(key.data(), key.size());
    if (!cipher.DecryptBase64(params) || cipher.GetDecryptedText().empty()) return;

    const ExtraSessionSettings settings = ParseExtraSessionSettings(cipher.GetDecryptedText());
    session.SetAesEnabled(settings.aesEnabled);
    if (settings.aesKeySize) session.SetAesKeySize(*settings.aesKeySize);
    if (settings.aesTagEnabled) session.SetAesTagEnabled(*settings.aesTagEnabled);
    if (settings.keyExchangeAccepted) session.SetKeyExchangeAccepted(*settings.keyExchangeAccepted);
    if (settings.agentKeyViewerPk) session.SetAgentKeyViewerPk(*settings.agentKeyViewerPk);
    if (settings.viewerKeyViewerPk) session.SetViewerKeyViewerPk(*settings.viewerKeyViewerPk);
    m_viewerVersion = settings.viewerVersion;
    if (settings.requestId) session.GetStatistics().SetRequestId(*settings.requestId);

    LOG_TRACE("AES_Supported: {}", session.IsAesEnabled());
    LOG_TRACE("AES_Key_Size: {}", session.GetAesKeySize());
    LOG_TRACE("HMAC Supported: {}", session.IsAesTagEnabled());
    LOG_TRACE("Viewer_version: {}", PrintablePeerText(m_viewerVersion));
    LOG_TRACE("Viewer Request ID: {}", PrintablePeerText(settings.requestId.value_or("")));
}
