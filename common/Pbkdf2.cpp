// PBKDF2-HMAC-SHA256 computed the textbook way, with the key's HMAC inner
// and outer states hashed once and copied for every round. From the second
// round on, each hash's message is one 32-byte digest after the 64-byte key
// block, so it is exactly one padded block: a round is two SHA-256
// compressions on prepared blocks and nothing else (no finalisation, no
// buffer wiping, no allocation). The generic
// routine copies and allocates OpenSSL digest contexts on every round, which
// made it 3 to 5 times slower, and the viewer handshake runs thousands of
// rounds before the peer has proved anything. The output is bit-identical
// (the tests compare it with PKCS5_PBKDF2_HMAC).

// SHA256_CTX is the only OpenSSL form of SHA-256 whose state can be copied
// without an allocation; it is deprecated in favour of EVP, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/Digests.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t kBlockSize = SHA256_CBLOCK;
constexpr size_t kDigestSize = SHA256_DIGEST_LENGTH;
// Bit length of a key block followed by one digest, as the padding states it.
constexpr uint64_t kRoundMessageBits = (kBlockSize + kDigestSize) * 8;

// The chaining value as the digest's bytes (big-endian words).
void StoreState(const SHA256_CTX& ctx, uint8_t* out) {
    for (size_t i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<uint8_t>(ctx.h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(ctx.h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(ctx.h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(ctx.h[i]);
    }
}

// A block holding a digest in its first 32 bytes, then the padding of a
// message of kRoundMessageBits.
std::array<uint8_t, kBlockSize> PaddedDigestBlock() {
    std::array<uint8_t, kBlockSize> block{};
    block[kDigestSize] = 0x80;
    for (size_t i = 0; i < 8; ++i) {
        block[kBlockSize - 1 - i] = static_cast<uint8_t>(kRoundMessageBits >> (8 * i));
    }
    return block;
}

// The two keyed HMAC states and the working copies, wiped on every exit.
struct HmacStates {
    SHA256_CTX inner{};
    SHA256_CTX outer{};
    SHA256_CTX work{};
    std::array<uint8_t, kDigestSize> u{};
    std::array<uint8_t, kDigestSize> t{};
    std::array<uint8_t, kBlockSize> innerBlock = PaddedDigestBlock();
    std::array<uint8_t, kBlockSize> outerBlock = PaddedDigestBlock();

    ~HmacStates() {
        OPENSSL_cleanse(&inner, sizeof(inner));
        OPENSSL_cleanse(&outer, sizeof(outer));
        OPENSSL_cleanse(&work, sizeof(work));
        OPENSSL_cleanse(u.data(), u.size());
        OPENSSL_cleanse(t.data(), t.size());
        OPENSSL_cleanse(innerBlock.data(), innerBlock.size());
        OPENSSL_cleanse(outerBlock.data(), outerBlock.size());
    }

    // Rounds 2..rounds of one block: u goes in as the inner block's
    // digest, each new u is written straight into the next inner block and
    // xored into t as words. Only the chaining values are copied: a
    // single-block transform reads and writes nothing else.
    void IterateInto(uint32_t rounds) {
        std::array<SHA_LONG, 8> sum{};
        std::memcpy(innerBlock.data(), u.data(), kDigestSize);
        for (uint32_t round = 1; round < rounds; ++round) {
            std::memcpy(work.h, inner.h, sizeof(work.h));
            SHA256_Transform(&work, innerBlock.data());
            StoreState(work, outerBlock.data());
            std::memcpy(work.h, outer.h, sizeof(work.h));
            SHA256_Transform(&work, outerBlock.data());
            StoreState(work, innerBlock.data());
            for (size_t i = 0; i < 8; ++i) sum[i] ^= work.h[i];
        }
        SHA256_CTX summed{};
        std::memcpy(summed.h, sum.data(), sizeof(summed.h));
        StoreState(summed, u.data());
        for (size_t i = 0; i < kDigestSize; ++i) t[i] ^= u[i];
        OPENSSL_cleanse(&summed, sizeof(summed));
        OPENSSL_cleanse(sum.data(), sizeof(sum));
    }

    bool Key(std::span<const uint8_t> password) {
        std::array<uint8_t, kBlockSize> pad{};
        bool ok = true;
        if (password.size() > kBlockSize) {
            ok = SHA256(password.data(), password.size(), pad.data()) != nullptr;
        } else if (!password.empty()) {
            std::copy(password.begin(), password.end(), pad.begin());
        }
        for (auto& b : pad) b ^= 0x36;
        ok = ok && SHA256_Init(&inner) == 1 && SHA256_Update(&inner, pad.data(), pad.size()) == 1;
        for (auto& b : pad) b ^= 0x36 ^ 0x5c;
        ok = ok && SHA256_Init(&outer) == 1 && SHA256_Update(&outer, pad.data(), pad.size()) == 1;
        OPENSSL_cleanse(pad.data(), pad.size());
        return ok;
    }

    // u = HMAC(first || second) from the keyed states.
    bool Mac(const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize) {
        work = inner;
        if (SHA256_Update(&work, first, firstSize) != 1) return false;
        if (secondSize > 0 && SHA256_Update(&work, second, secondSize) != 1) return false;
        if (SHA256_Final(u.data(), &work) != 1) return false;
        work = outer;
        return SHA256_Update(&work, u.data(), u.size()) == 1 && SHA256_Final(u.data(), &work) == 1;
    }
};

}  // namespace

std::vector<uint8_t> Pbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                            int64_t outLength) {
    if (outLength < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<uint8_t> out(static_cast<size_t>(outLength), 0);
    if (out.empty()) return out;
    // Zero rounds give the bytes of one round.
    const uint32_t rounds = std::max<uint32_t>(iterations, 1);
    HmacStates states;
    bool ok = states.Key(password);
    static const uint8_t kNoSalt = 0;
    const uint8_t* saltData = salt.empty() ? &kNoSalt : salt.data();
    uint32_t blockIndex = 1;
    for (size_t done = 0; ok && done < out.size(); ++blockIndex) {
        const uint8_t index[4] = {static_cast<uint8_t>(blockIndex >> 24), static_cast<uint8_t>(blockIndex >> 16),
                                  static_cast<uint8_t>(blockIndex >> 8), static_cast<uint8_t>(blockIndex)};
        ok = salt.empty() ? states.Mac(index, sizeof(index), nullptr, 0)
                          : states.Mac(saltData, salt.size(), index, sizeof(index));
        states.t = states.u;
        if (ok) states.IterateInto(rounds);
        const size_t take = std::min(kDigestSize, out.size() - done);
        std::copy_n(states.t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    }
    return out;
}

std::vector<uint8_t> Pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                            int64_t outLength) {
    return Pbkdf2(AsBytes(password), salt, iterations, outLength);
}
