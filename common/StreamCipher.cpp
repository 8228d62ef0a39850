#include "common/StreamCipher.h"

#include "common/CLogger.h"
#include "common/Digests.h"
#include "common/Log.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

constexpr int kLevelInfo = 2;
constexpr int kLevelError = 4;
// Counter blocks enciphered per cipher call: a 64 KiB packet is one call.
constexpr size_t kBlocksPerChunk = 4096;

uint64_t ReadLe64(const uint8_t* p) {
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

void WriteLe64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void XorInto(const uint8_t* in, const uint8_t* keystream, uint8_t* out, size_t n) {
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, in + i, sizeof a);
        std::memcpy(&b, keystream + i, sizeof b);
        a ^= b;
        std::memcpy(out + i, &a, sizeof a);
    }
    for (; i < n; ++i) out[i] = in[i] ^ keystream[i];
}

}  // namespace

StreamCipher::StreamCipher(const uint8_t* iv, const uint8_t* key, size_t keyLength, bool withTag)
    : m_encryptor(std::make_unique<AesBlockEncryptor>(key, keyLength)), m_withTag(withTag) {
    std::memcpy(m_iv.data(), iv, kIvSize);
    if (m_withTag) {
        m_tagKey = std::make_unique<HmacSha256Key>(m_encryptor->Key());
        if (!m_tagKey->IsValid()) throw std::runtime_error("HMAC key setup failed");
    }
}

StreamCipher::~StreamCipher() {
    Reset();
}

void StreamCipher::Reset() {
    m_encryptor.reset();
    m_tagKey.reset();
    OPENSSL_cleanse(m_iv.data(), m_iv.size());
    if (!m_keystream.empty()) OPENSSL_cleanse(m_keystream.data(), m_keystream.size());
}

void StreamCipher::WriteCounterBlocks(uint8_t* dest, size_t blocks) const {
    const uint64_t ivLow = ReadLe64(m_iv.data());
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t* block = dest + b * AesBlockEncryptor::kBlockSize;
        WriteLe64(block, ivLow ^ (m_blockNumber + b));
        std::memcpy(block + 8, m_iv.data() + 8, 8);
    }
}

bool StreamCipher::Transform(const uint8_t* in, size_t n, uint8_t* out) {
    if (n == 0) return true;
    if (!m_encryptor) return false;
    constexpr size_t kBlock = AesBlockEncryptor::kBlockSize;
    // With separate buffers the whole blocks are enciphered straight in the
    // output, which then only needs the input XORed in; this saves a pass
    // over a keystream buffer. Overlapping buffers take the buffered path.
    const bool disjoint = out + n <= in || in + n <= out;
    if (disjoint) {
        while (n >= kBlock) {
            const size_t chunk = std::min(n / kBlock, kBlocksPerChunk);
            const size_t bytes = chunk * kBlock;
            WriteCounterBlocks(out, chunk);
            if (!m_encryptor->EncryptBlocks(out, out, chunk)) return false;
            XorInto(in, out, out, bytes);
            m_blockNumber += chunk;
            in += bytes;
            out += bytes;
            n -= bytes;
        }
        if (n == 0) return true;
    }
    bool ok = true;
    size_t blocks = n / kBlock + (n % kBlock != 0 ? 1 : 0);
    while (blocks > 0) {
        const size_t chunk = std::min(blocks, kBlocksPerChunk);
        const size_t chunkBytes = chunk * kBlock;
        if (m_keystream.size() < chunkBytes) m_keystream.resize(chunkBytes);
        uint8_t* ks = m_keystream.data();
        WriteCounterBlocks(ks, chunk);
        if (!m_encryptor->EncryptBlocks(ks, ks, chunk)) {
            ok = false;
            break;
        }
        const size_t bytes = std::min(n, chunkBytes);
        XorInto(in, ks, out, bytes);
        m_blockNumber += chunk;
        in += bytes;
        out += bytes;
        n -= bytes;
        blocks -= chunk;
    }
    // Keystream and ciphertext together would give the plaintext away.
    OPENSSL_cleanse(m_keystream.data(), m_keystream.size());
    return ok;
}

bool StreamCipher::EncryptData(const uint8_t* in, size_t n, uint8_t* out, size_t capacity, size_t& outLength) {
    const size_t overhead = m_withTag ? kTagSize : 0;
    if (n == 0 || n > std::numeric_limits<size_t>::max() - overhead || capacity < n + overhead) {
        CLOG(kLevelInfo, "Invalid data...", __func__);
        return false;
    }
    if (!Transform(in, n, out)) {
        CLOG(kLevelError, "Stream encryption failed...", __func__);
        return false;
    }
    if (m_withTag) {
        const auto tag = m_tagKey->Compute({out, n});
        if (!tag) {
            OPENSSL_cleanse(out, n);
            CLOG(kLevelError, "Stream signature failed...", __func__);
            return false;
        }
        std::memcpy(out + n, tag->data(), kTagSize);
    }
    outLength = n + overhead;
    return true;
}

bool StreamCipher::DecryptData(const uint8_t* in, size_t n, uint8_t* out, size_t capacity, size_t& outLength) {
    size_t cipherLength = n;
    if (m_withTag) {
        if (n == 0 || n < kTagSize || n - kTagSize > capacity) {
            CLOG(kLevelInfo, "Invalid data...", __func__);
            return false;
        }
        cipherLength = n - kTagSize;
        // A tag that cannot be computed counts as a mismatch.
        const auto tag = m_tagKey ? m_tagKey->Compute({in, cipherLength}) : std::nullopt;
        if (!tag || !ConstantTimeEquals(tag->data(), in + cipherLength, kTagSize)) {
            CLOG(kLevelInfo, "Invalid stream signature...", __func__);
            return false;
        }
    } else if (n == 0 || n > capacity) {
        CLOG(kLevelInfo, "Invalid data...", __func__);
        return false;
    }
    if (!Transform(in, cipherLength, out)) {
        CLOG(kLevelError, "Stream decryption failed...", __func__);
        return false;
    }
    outLength = cipherLength;
    return true;
}
