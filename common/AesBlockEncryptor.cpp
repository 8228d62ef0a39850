#include "common/AesBlockEncryptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace {

const EVP_CIPHER* EcbCipherForKey(size_t length) {
    switch (length) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

// One cipher update takes an int length.
constexpr size_t kMaxBlocksPerUpdate = (INT_MAX / AesBlockEncryptor::kBlockSize) - 1;

}  // namespace

AesBlockEncryptor::AesBlockEncryptor(const uint8_t* key, size_t length) {
    const EVP_CIPHER* cipher = EcbCipherForKey(length);
    if (cipher == nullptr || key == nullptr) throw std::runtime_error("Unsupported key length...");
    m_key.assign(key, key + length);
    m_ctx = EVP_CIPHER_CTX_new();
    if (m_ctx == nullptr || EVP_EncryptInit_ex(m_ctx, cipher, nullptr, m_key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(m_ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(m_ctx);
        OPENSSL_cleanse(m_key.data(), m_key.size());
        throw std::runtime_error("AES block cipher setup failed");
    }
}

AesBlockEncryptor::~AesBlockEncryptor() {
    OPENSSL_cleanse(m_key.data(), m_key.size());
    EVP_CIPHER_CTX_free(m_ctx);  // cleanses the key schedule
}

bool AesBlockEncryptor::EncryptBlock(const uint8_t* in, uint8_t* out) {
    return EncryptBlocks(in, out, 1);
}

bool AesBlockEncryptor::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) {
    while (blocks > 0) {
        const size_t now = blocks < kMaxBlocksPerUpdate ? blocks : kMaxBlocksPerUpdate;
        const int inLen = static_cast<int>(now * kBlockSize);
        int outLen = 0;
        if (EVP_EncryptUpdate(m_ctx, out, &outLen, in, inLen) != 1 || outLen != inLen) return false;
        in += inLen;
        out += inLen;
        blocks -= now;
    }
    return true;
}
