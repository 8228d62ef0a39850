#include "common/HmacSha256Key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr size_t kZeroChunk = 64;

}  // namespace

HmacSha256Key::HmacSha256Key(std::span<const uint8_t> key) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (mac == nullptr) return;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx == nullptr) return;
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    // An empty HMAC key is defined (zero-padded); OpenSSL only takes a key
    // from a non-null pointer.
    static const uint8_t kNoKey = 0;
    if (EVP_MAC_init(ctx, key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return;
    }
    m_keyed = ctx;
}

HmacSha256Key::~HmacSha256Key() {
    EVP_MAC_CTX_free(m_keyed);  // cleanses the key schedule
}

std::optional<Sha256Digest> HmacSha256Key::Compute(std::span<const uint8_t> data,
                                                   std::span<const ExcludedRange> excluded) const {
    if (m_keyed == nullptr) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(m_keyed);
    if (ctx == nullptr) return std::nullopt;
    bool ok = true;
    static const uint8_t kZeros[kZeroChunk] = {};
    ForEachSegment(
        data, excluded,
        [&](std::span<const uint8_t> seg) { ok = ok && EVP_MAC_update(ctx, seg.data(), seg.size()) == 1; },
        [&](size_t count) {
            while (ok && count > 0) {
                const size_t n = std::min(count, sizeof kZeros);
                ok = EVP_MAC_update(ctx, kZeros, n) == 1;
                count -= n;
            }
        });
    Sha256Digest out{};
    size_t len = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return out;
}
