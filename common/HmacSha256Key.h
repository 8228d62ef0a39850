#pragma once
// An HMAC-SHA256 key set up once for many tags (the stream cipher tags every
// packet under the same key).

#include "common/Digests.h"

#include <openssl/types.h>

#include <optional>
#include <span>

class HmacSha256Key {
public:
    // An OpenSSL failure leaves the object invalid; Compute then fails.
    explicit HmacSha256Key(std::span<const uint8_t> key);
    ~HmacSha256Key();
    HmacSha256Key(const HmacSha256Key&) = delete;
    HmacSha256Key& operator=(const HmacSha256Key&) = delete;

    bool IsValid() const { return m_keyed != nullptr; }
    // Excluded ranges are fed as zero bytes; empty on any failure.
    std::optional<Sha256Digest> Compute(std::span<const uint8_t> data,
                                        std::span<const ExcludedRange> excluded = {}) const;

private:
    EVP_MAC_CTX* m_keyed = nullptr;
};
