#pragma once
// Authentication keys whose salt is not random (empty or all zero bytes):
// those of a failed AuthStage1, which are the same for every failed attempt
// while the server password stays. Anyone may fail as often as he likes, so
// such a key is derived once and then taken from memory, not derived again
// (two PBKDF2 runs of 20000 rounds) for each attempt.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class FixedAuthKey {
public:
    // Derivations of fewer rounds are cheap and not remembered, so that they
    // never push out the one that is costly.
    static constexpr uint32_t kMinRememberedRounds = 1000;

    // True when `salt` holds no random bytes.
    static bool IsFixed(std::span<const uint8_t> salt);
    // PBKDF2-HMAC-SHA256(secret, salt, rounds), `size` bytes: the remembered
    // key when the last fixed derivation had the same inputs, else derived
    // now and remembered in its place. Only for fixed salts.
    static std::vector<uint8_t> Derive(std::string_view secret, std::span<const uint8_t> salt, uint32_t rounds,
                                       size_t size);

private:
    FixedAuthKey() = default;
    ~FixedAuthKey();
    static FixedAuthKey& Instance();
    bool Matches(std::string_view secret, size_t saltSize, uint32_t rounds, size_t size) const;
    void Wipe();

    std::mutex m_mutex;
    bool m_valid = false;
    std::string m_secret;
    size_t m_saltSize = 0;
    uint32_t m_rounds = 0;
    std::vector<uint8_t> m_key;
};
