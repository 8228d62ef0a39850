#pragma once
// One short text in a self-checking encrypted block, and back.
//
// Mode 0: RC4 over [count u32][checksum u32][count 16-bit units], the text's
// bytes as units plus one zero unit; the checksum is RangeChecksum of the
// plain block with its own field counted as zero.
// Mode 1: [HMAC-SHA256 tag 32][IV 16][count u32][text in counter mode],
// keyed with SHA-256 of the key bytes; the tag covers everything after it.
// All numbers little-endian. The text form is the system's Base64.

#include "common/Rc4.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class StringCipher {
public:
    // Mode 0 keys RC4 with the key bytes (1 to 256 of them), mode 1 uses
    // SHA-256 of them as the AES-256 key. Throws std::invalid_argument for
    // another mode or a key RC4 cannot take.
    StringCipher(std::span<const uint8_t> key, int mode);
    // Mode 0 with an RC4 state the caller keyed.
    explicit StringCipher(Rc4 keyed);
    ~StringCipher();
    StringCipher(const StringCipher&) = delete;
    StringCipher& operator=(const StringCipher&) = delete;

    // Builds the block; throws when a cipher, digest or the generator fails
    // (after wiping what it built).
    void Encrypt(std::string_view text);
    const std::vector<uint8_t>& GetEncrypted() const { return m_encrypted; }
    std::string GetEncryptedBase64() const;

    // False for every malformed, forged or mis-keyed block; the decrypted
    // text then keeps what it held. Logs nothing.
    bool Decrypt(std::span<const uint8_t> block);
    bool DecryptBase64(std::string_view text);
    const std::string& GetDecryptedText() const { return m_decrypted; }

    int GetMode() const { return m_mode; }

private:
    void ClearEncrypted();
    bool DecryptRc4Block(std::span<const uint8_t> block);
    bool DecryptSealedBlock(std::span<const uint8_t> block);

    Rc4 m_rc4;
    int m_mode;
    std::array<uint8_t, 32> m_aesKey{};
    bool m_aesKeySet = false;
    std::string m_decrypted;
    std::vector<uint8_t> m_encrypted;
};

// MD5 of the first settings text.
std::array<uint8_t, 16> SettingsKeyDigest();
// HMAC-SHA256 of the second settings text, keyed with the key bytes.
std::array<uint8_t, 32> DeriveSettingsKey(std::span<const uint8_t> key);
// The RC4 key of the stored authorization key: DeriveSettingsKey keyed with
// the upper-case hex text of SettingsKeyDigest. Throws when a digest fails.
std::array<uint8_t, 32> SettingsRc4Key();
