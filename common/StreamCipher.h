#pragma once
// AES in the system's counter mode, optionally followed by an HMAC-SHA256 tag
// over the ciphertext.
//
// Keystream block i of the object's life is AES-ECB of the IV whose first
// eight bytes, read little-endian, are XORed with i. The block number never
// rewinds and every call starts on a fresh block, so a receiver has to mirror
// the sender's call boundaries exactly. Not locked: one thread at a time.

#include "common/AesBlockEncryptor.h"
#include "common/HmacSha256Key.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class StreamCipher {
public:
    static constexpr size_t kIvSize = 16;
    static constexpr size_t kTagSize = 32;

    // Key of 16, 24 or 32 bytes; any other length throws std::runtime_error
    // "Unsupported key length...". The tag is keyed with the AES key itself.
    StreamCipher(const uint8_t* iv, const uint8_t* key, size_t keyLength, bool withTag);
    ~StreamCipher();
    StreamCipher(const StreamCipher&) = delete;
    StreamCipher& operator=(const StreamCipher&) = delete;

    // XORs n bytes of keystream into out (in and out may be the same buffer).
    // False only when the cipher fails or has been Reset.
    bool Transform(const uint8_t* in, size_t n, uint8_t* out);

    // Enciphers n > 0 bytes and, with the tag, appends it; out needs n (+ 32)
    // bytes. On refusal nothing is written and outLength is left as it was.
    bool EncryptData(const uint8_t* in, size_t n, uint8_t* out, size_t capacity, size_t& outLength);
    // Checks the tag first (a mismatch deciphers nothing and leaves the block
    // number where it was), then deciphers. Same refusal rules as EncryptData.
    bool DecryptData(const uint8_t* in, size_t n, uint8_t* out, size_t capacity, size_t& outLength);

    // Tear-down before the object goes: drops the key and the counter state.
    void Reset();

private:
    // Counter blocks m_blockNumber .. + blocks - 1, 16 bytes each.
    void WriteCounterBlocks(uint8_t* dest, size_t blocks) const;

    std::array<uint8_t, kIvSize> m_iv{};
    uint64_t m_blockNumber = 0;
    std::unique_ptr<AesBlockEncryptor> m_encryptor;
    std::unique_ptr<HmacSha256Key> m_tagKey;
    bool m_withTag;
    // Counter blocks of one call, enciphered in place into keystream.
    std::vector<uint8_t> m_keystream;
};
