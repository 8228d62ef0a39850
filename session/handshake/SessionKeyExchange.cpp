#include "session/handshake/SessionKeyExchange.h"

#include "common/Base64.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

namespace {

constexpr uint8_t kUncompressedForm = 0x04;
constexpr uint8_t kHybridForm = 0x06;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

template <typename T, void (*Free)(T*)>
void Replace(T*& field, T* value) {
    Free(field);
    field = value;
}

}  // namespace

SessionKeyExchange::SessionKeyExchange(int curveNid) : m_curve(curveNid) {}

SessionKeyExchange::~SessionKeyExchange() {
    FreeSecret();
    EVP_PKEY_free(m_keyPair);
    EVP_PKEY_free(m_peerKey);
    EVP_PKEY_free(m_params);
    EVP_PKEY_CTX_free(m_deriveCtx);
    EVP_PKEY_CTX_free(m_keyCtx);
    EVP_PKEY_CTX_free(m_paramCtx);
}

void SessionKeyExchange::FreeSecret() {
    OPENSSL_clear_free(m_secret, m_secretLength);
    m_secret = nullptr;
    m_secretLength = 0;
}

bool SessionKeyExchange::GenerateKey() {
    Replace<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(m_paramCtx, EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (m_paramCtx == nullptr || EVP_PKEY_paramgen_init(m_paramCtx) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(m_paramCtx, m_curve) != 1)
        return false;
    EVP_PKEY* params = nullptr;
    if (EVP_PKEY_paramgen(m_paramCtx, &params) != 1) return false;
    Replace<EVP_PKEY, EVP_PKEY_free>(m_params, params);

    Replace<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(m_keyCtx, EVP_PKEY_CTX_new(m_params, nullptr));
    if (m_keyCtx == nullptr || EVP_PKEY_keygen_init(m_keyCtx) != 1) return false;
    EVP_PKEY* keyPair = nullptr;
    if (EVP_PKEY_keygen(m_keyCtx, &keyPair) != 1) return false;
    Replace<EVP_PKEY, EVP_PKEY_free>(m_keyPair, keyPair);
    return true;
}

std::string SessionKeyExchange::GetPublicKey() const {
    if (m_keyPair == nullptr) return {};
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(m_keyPair, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
        length < 3)
        return {};
    std::vector<uint8_t> point(length, 0);
    if (EVP_PKEY_get_octet_string_param(m_keyPair, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &length) != 1 ||
        length != point.size() || point[0] != kUncompressedForm || length % 2 == 0)
        return {};
    // The hybrid form is the uncompressed one with Y's parity in the first
    // byte; Y's last byte carries that parity.
    point[0] = static_cast<uint8_t>(kHybridForm | (point.back() & 1u));
    return Base64Encode(point);
}

bool SessionKeyExchange::SetPeerPublicKey(std::string_view text) {
    // A refused key must not leave an earlier peer key in use.
    Replace<EVP_PKEY, EVP_PKEY_free>(m_peerKey, nullptr);
    std::vector<uint8_t> point;
    if (Base64Decode(text, point) == 0) return false;
    const char* groupName = OBJ_nid2sn(m_curve);
    if (groupName == nullptr) return false;

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(groupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    // Decoding the octets rejects points that are not on the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) return false;
    PkeyPtr peer(raw);
    // Also refuses the point at infinity and points outside the group.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return false;
    Replace<EVP_PKEY, EVP_PKEY_free>(m_peerKey, peer.release());
    return true;
}

bool SessionKeyExchange::GenSharedSecret() {
    if (m_keyPair == nullptr || m_peerKey == nullptr) return false;
    Replace<EVP_PKEY_CTX, EVP_PKEY_CTX_free>(m_deriveCtx, EVP_PKEY_CTX_new(m_keyPair, nullptr));
    if (m_deriveCtx == nullptr || EVP_PKEY_derive_init(m_deriveCtx) != 1 ||
        // SetPeerPublicKey has checked the key; checking it again here would
        // double the costliest step of the exchange.
        EVP_PKEY_derive_set_peer_ex(m_deriveCtx, m_peerKey, 0) != 1)
        return false;
    size_t length = 0;
    if (EVP_PKEY_derive(m_deriveCtx, nullptr, &length) != 1 || length == 0) return false;
    FreeSecret();
    const size_t allocated = length;
    auto* secret = static_cast<uint8_t*>(OPENSSL_malloc(allocated));
    if (secret == nullptr) return false;
    if (EVP_PKEY_derive(m_deriveCtx, secret, &length) != 1 || length > allocated) {
        OPENSSL_clear_free(secret, allocated);
        return false;
    }
    m_secret = secret;
    m_secretLength = length;
    return true;
}
