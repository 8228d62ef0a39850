#include "session/FixedAuthKey.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/Digests.h"

FixedAuthKey::~FixedAuthKey() {
    Wipe();
}

FixedAuthKey& FixedAuthKey::Instance() {
    static FixedAuthKey instance;
    return instance;
}

bool FixedAuthKey::IsFixed(std::span<const uint8_t> salt) {
    return std::all_of(salt.begin(), salt.end(), [](uint8_t b) { return b == 0; });
}

bool FixedAuthKey::Matches(std::string_view secret, size_t saltSize, uint32_t rounds, size_t size) const {
    return m_valid && m_saltSize == saltSize && m_rounds == rounds && m_key.size() == size &&
           m_secret.size() == secret.size() && CRYPTO_memcmp(m_secret.data(), secret.data(), secret.size()) == 0;
}

void FixedAuthKey::Wipe() {
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
    OPENSSL_cleanse(m_key.data(), m_key.size());
    m_secret.clear();
    m_key.clear();
    m_valid = false;
}

std::vector<uint8_t> FixedAuthKey::Derive(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds,
                                          size_t size) {
    if (rounds < kMinRememberedRounds) {
        return Pbkdf2(secret, salt, rounds, static_cast<int64_t>(size));
    }
    FixedAuthKey& memo = Instance();
    // Held while deriving: attempts that come together wait for the one
    // derivation instead of each running its own.
    std::lock_guard<std::mutex> lock(memo.m_mutex);
    if (!memo.Matches(secret, salt.size(), rounds, size)) {
        std::vector<uint8_t> key = Pbkdf2(secret, salt, rounds, static_cast<int64_t>(size));
        memo.Wipe();
        memo.m_secret.assign(secret);
        memo.m_saltSize = salt.size();
        memo.m_rounds = rounds;
        memo.m_key = std::move(key);
        memo.m_valid = true;
    }
    return memo.m_key;
}
