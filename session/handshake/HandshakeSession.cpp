#include "session/handshake/HandshakeSession.h"

#include <openssl/crypto.h>

#include "common/Log.h"
#include "session/Session.h"

void AppendReply(std::vector<uint8_t>& reply, std::string_view text) { reply.insert(reply.end(), text.begin(), text.end()); }

bool RefusedAfterClientReady(const Session& session, std::string_view packetName, PacketType& nextExpected) {
    if (!session.IsHandshakeDone()) return false;
    LOG_WARNING("{} received after the client was ready -> refused.", packetName);
    nextExpected = PT_ANY;
    return true;
}

void ReplaceKeyMaterial(std::vector<uint8_t>& material, std::vector<uint8_t> newMaterial) {
    if (!material.empty()) OPENSSL_cleanse(material.data(), material.size());
    material = std::move(newMaterial);
}
