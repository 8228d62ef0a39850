#include "session/handshake/SessionStartPacket.h"

#include <string>

#include "common/Log.h"
#include "config/ConfigManager.h"
#include "session/handshake/LoginChecks.h"
#include "session/handshake/Handshake.h"
#include "session/handshake/HandshakeSession.h"
#include "session/Session.h"

namespace {

bool CheckMaster(std::string_view candidate, std::string_view hash, std::span<const uint8_t> salt) {
    return ValidatePassword(candidate, hash, salt);
}

bool CheckSystem(std::string_view user, std::string_view password, bool allowEmpty) {
    return LoginIntoSystem(std::string(user), password, allowEmpty);
}

void TurnOnEncryption(Session& session) {
    if (!session.IsAesEnabled()) return;
    const uint32_t aesMode = AesModeFromKeySize(session.GetAesKeySize());
    if (session.IsKeyExchangeAccepted() && session.DeriveEncryptionKeysFromSharedSecrets()) {
        LOG_INFO("Successfully derived encryption keys...");
    }
    const std::vector<uint8_t>& encoderKey = session.GetEncoderKeyMaterial();
    session.SetEncoderCipher(encoderKey.data(), encoderKey.size(), aesMode, session.IsAesTagEnabled());
    const std::vector<uint8_t>& decoderKey = session.GetDecoderKeyMaterial();
    session.SetDecoderCipher(decoderKey.data(), decoderKey.size(), aesMode, session.IsAesTagEnabled());
    LOG_INFO("Encryption Is On...");
}

}  // namespace

bool SessionStartPacket::Process(std::vector<uint8_t>& reply, PacketType& nextExpected) {
    LOG_INFO("Received SESSION_START...");
    Session& session = GetSession();
    if (RefusedAfterClientReady(session, "SESSION_START", nextExpected)) return false;

    const ConfigData& config = ConfigManager::GetInstance().GetConfig();
    const uint32_t method = config.authenticationMethod;
    bool accepted = false;
    switch (method) {
        case kAuthMethodNone:
            LOG_INFO("None authentication required");
            accepted = true;
            break;
        case kAuthMethodMasterPassword:
            accepted = VerifyPassword(PayloadText(), config.masterPasswordHash, config.masterPasswordSalt, CheckMaster);
            session.SetSessionStartAttempts(session.GetSessionStartAttempts() + 1);
            break;
        case kAuthMethodSystemPassword:
            accepted = VerifyOsPassword(PayloadText(), config.allowEmptySystemPassword != 0, CheckSystem);
            session.SetSessionStartAttempts(session.GetSessionStartAttempts() + 1);
            break;
        default:
            break;
    }
    const SessionStartDecision decision = DecideSessionStart(method, accepted, session.GetSessionStartAttempts());
    TurnOnEncryption(session);
    if (decision.tooManyRetries) session.RequestCloseAfterReply();
    AppendReply(reply, decision.reply);
    nextExpected = decision.nextExpected;
    return true;
}
