#pragma once
// AES in ECB mode, encryption only: the block function under the stream
// cipher's counter mode.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class AesBlockEncryptor {
public:
    static constexpr size_t kBlockSize = 16;

    // A key of 16, 24 or 32 bytes selects AES-128, -192 or -256; any other
    // length throws std::runtime_error "Unsupported key length...".
    AesBlockEncryptor(const uint8_t* key, size_t length);
    ~AesBlockEncryptor();
    AesBlockEncryptor(const AesBlockEncryptor&) = delete;
    AesBlockEncryptor& operator=(const AesBlockEncryptor&) = delete;

    bool EncryptBlock(const uint8_t* in, uint8_t* out);
    // blocks x 16 bytes in one cipher call; in and out may be the same buffer.
    bool EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks);
    std::span<const uint8_t> Key() const { return m_key; }

private:
    std::vector<uint8_t> m_key;
    EVP_CIPHER_CTX* m_ctx = nullptr;
};
