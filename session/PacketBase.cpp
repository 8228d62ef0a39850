#include "session/PacketBase.h"

#include <openssl/crypto.h>

#include <span>
#include <stdexcept>
#include <utility>

#include "common/Digests.h"
#include "common/Log.h"
#include "common/TextUtils.h"

PacketBase::PacketBase(Session& session, std::vector<uint8_t> payload)
    : m_session(&session), m_payload(std::move(payload)) {}

std::string_view PacketBase::PayloadText() const {
    return {reinterpret_cast<const char*>(m_payload.data()), m_payload.size()};
}

bool PacketBase::NotHandled(std::string_view logName) const {
    LOG_INFO("Received {} packet ({} bytes); no handler in this build -> ignored.", logName, m_payload.size());
    return false;
}

std::vector<uint8_t> DeriveSessionKey(int32_t answerMode, std::string_view a, std::string_view b, std::string_view c) {
    constexpr uint32_t kRounds = 1024;
    constexpr int64_t kKeyLength = 256;
    std::vector<uint8_t> key;
    if (answerMode <= 1) {
        std::string text = fmt::format("{}:{}:{}", a, b, c);
        auto digest = Md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        OPENSSL_cleanse(text.data(), text.size());
        if (!digest) {
            throw std::runtime_error("MD5 of the session key failed");
        }
        std::string hex = ToHex(std::span<const uint8_t>(digest->data(), digest->size()));
        OPENSSL_cleanse(digest->data(), digest->size());
        key.assign(hex.begin(), hex.end());
        OPENSSL_cleanse(hex.data(), hex.size());
        return key;
    }
    std::string password = fmt::format("{}:{}", b, c);
    key = Pbkdf2(std::string_view(password),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()), kRounds, kKeyLength);
    OPENSSL_cleanse(password.data(), password.size());
    return key;
}
