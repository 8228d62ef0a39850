#pragma once
// One party of an ECDH exchange (secp521r1 for viewer sessions). Public keys
// travel as the system's Base64 of the point's hybrid octet form: first byte
// 6 or 7 by the parity of Y, then X and Y at the field size. Writes no log;
// the session logs the failures.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class SessionKeyExchange {
public:
    static constexpr int kSessionCurve = 716;  // secp521r1

    explicit SessionKeyExchange(int curveNid = kSessionCurve);
    ~SessionKeyExchange();
    SessionKeyExchange(const SessionKeyExchange&) = delete;
    SessionKeyExchange& operator=(const SessionKeyExchange&) = delete;

    // Domain parameters for the curve and a fresh key pair on them.
    bool GenerateKey();
    // Empty when there is no key pair or it cannot be encoded.
    std::string GetPublicKey() const;
    // Compressed, uncompressed and hybrid encodings are taken; a point that
    // is not on this object's curve (or is the point at infinity) is refused
    // and leaves no peer key behind.
    bool SetPeerPublicKey(std::string_view text);
    // Needs the key pair and the peer key. For secp521r1: 66 bytes, the X
    // coordinate of the shared point.
    bool GenSharedSecret();
    std::span<const uint8_t> GetSharedSecret() const { return {m_secret, m_secretLength}; }

private:
    void FreeSecret();

    int m_curve;
    EVP_PKEY_CTX* m_paramCtx = nullptr;
    EVP_PKEY_CTX* m_keyCtx = nullptr;
    EVP_PKEY_CTX* m_deriveCtx = nullptr;
    EVP_PKEY* m_params = nullptr;
    EVP_PKEY* m_peerKey = nullptr;
    EVP_PKEY* m_keyPair = nullptr;
    uint8_t* m_secret = nullptr;
    size_t m_secretLength = 0;
};
