// The crypto work of one viewer handshake (Enhanced II answer, key exchange,
// AES with tags) on the daemon's side, against its floor: what the protocol
// cannot do without, namely two P-521 key pairs, one check of each peer key,
// two shared secrets, and two SHA-256 compressions per PBKDF2 round.
//
// Rounds of an average handshake: the derived password and the two
// authentication keys take 20000 plus a salt number drawn up to 20000 (on
// average 30000 each, one 32-byte block); the two key materials 4096 rounds
// of eight blocks; the four session keys (two for each direction's session
// cipher) 1024 rounds of eight blocks; the two key-exchange mixes 256 to 512
// (on average 384) of eight blocks.
//
//   BM_HandshakeCryptoFloor    the floor (the anchor)
//   BM_HandshakeCryptoFloorWithMasterPassword
//                              the floor of a handshake that also passes
//                              the master password: its PBKDF2 check adds
//                              24576 rounds of 4 blocks (a 128-byte hash)
//   BM_HandshakeCryptoDaemon   the daemon's own PBKDF2 and key exchange
//   BM_HandshakeCryptoGeneric  the same with OpenSSL's generic PBKDF2, as
//                              the daemon computed it before
// Each prints "vs_floor": its CPU time per handshake over the floor's, the
// floor measured in the same run (first, once). scripts/load-bench.sh reads
// the floor_ms of the master-password floor to set the daemon's measured CPU
// per handshake against it (its load client passes the master password).

#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Digests.h"
#include "session/handshake/LoginChecks.h"
#include "session/handshake/SessionKeyExchange.h"

namespace {

constexpr uint32_t kPasswordRounds = 30000;   // derived password and each authentication key
constexpr uint32_t kMaterialRounds = 4096;    // each key material, 8 blocks
constexpr uint32_t kExchangeRounds = 384;     // each key-exchange mix, 8 blocks
constexpr uint32_t kSessionKeyRounds = 1024;  // each session key, 8 blocks
constexpr uint64_t kBlocks = 8;
constexpr uint64_t kHmacRounds = 3 * kPasswordRounds + 2 * kBlocks * kMaterialRounds +
                                 4 * kBlocks * kSessionKeyRounds + 2 * kBlocks * kExchangeRounds;
constexpr uint64_t kMasterPasswordHmacRounds =
    uint64_t{kMasterPasswordIterations} * ((kMasterPasswordHashBytes + SHA256_DIGEST_LENGTH - 1) / SHA256_DIGEST_LENGTH);

double g_floorSeconds = 0;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// CPU time, not wall time: the figures are set against the daemon's CPU
// time per handshake, and a busy machine would stretch wall time alone.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Pkey NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-521");
    if (key == nullptr) throw std::runtime_error("P-521 key generation failed");
    return Pkey(key);
}

// Two key pairs, a check of each peer key, two shared secrets.
void FloorKeyExchange(EVP_PKEY* peerA, EVP_PKEY* peerB) {
    for (EVP_PKEY* peer : {peerA, peerB}) {
        Pkey own = NewKey();
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
        if (EVP_PKEY_public_check(check) != 1) throw std::runtime_error("peer check failed");
        EVP_PKEY_CTX_free(check);
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own.get(), nullptr);
        unsigned char secret[80];
        size_t length = sizeof(secret);
        if (EVP_PKEY_derive_init(derive) != 1 || EVP_PKEY_derive_set_peer_ex(derive, peer, 0) != 1 ||
            EVP_PKEY_derive(derive, secret, &length) != 1)
            throw std::runtime_error("derive failed");
        EVP_PKEY_CTX_free(derive);
        benchmark::DoNotOptimize(secret);
    }
}

// Seconds per handshake of the floor work with that many HMAC rounds.
double RunFloor(benchmark::State& state, uint64_t hmacRounds) {
    Pkey a = NewKey();
    Pkey b = NewKey();
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    unsigned char block[SHA256_CBLOCK] = {1, 2, 3};
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        FloorKeyExchange(a.get(), b.get());
        for (uint64_t i = 0; i < 2 * hmacRounds; ++i) {
            SHA256_Transform(&ctx, block);
            block[0] = static_cast<unsigned char>(ctx.h[0]);
        }
        benchmark::DoNotOptimize(ctx);
    }
    const double seconds = ThreadCpuSeconds() - start;
    const double perHandshake = seconds / static_cast<double>(state.iterations());
    state.counters["floor_ms"] = perHandshake * 1000;
    return perHandshake;
}

void BM_HandshakeCryptoFloor(benchmark::State& state) { g_floorSeconds = RunFloor(state, kHmacRounds); }

void BM_HandshakeCryptoFloorWithMasterPassword(benchmark::State& state) {
    const double perHandshake = RunFloor(state, kHmacRounds + kMasterPasswordHmacRounds);
    if (g_floorSeconds > 0) state.counters["vs_floor"] = perHandshake / g_floorSeconds;
}

template <typename Pbkdf2Fn>
void RunHandshakeCrypto(benchmark::State& state, Pbkdf2Fn pbkdf2) {
    SessionKeyExchange peerA;
    SessionKeyExchange peerB;
    if (!peerA.GenerateKey() || !peerB.GenerateKey()) throw std::runtime_error("peer keys failed");
    const std::string peerAText = peerA.GetPublicKey();
    const std::string peerBText = peerB.GetPublicKey();
    const std::vector<uint8_t> salt(8, 7);
    const std::vector<uint8_t> base(128, 9);
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        for (const std::string* peer : {&peerAText, &peerBText}) {
            SessionKeyExchange own;
            if (!own.GenerateKey() || !own.SetPeerPublicKey(*peer) || !own.GenSharedSecret())
                throw std::runtime_error("exchange failed");
            benchmark::DoNotOptimize(pbkdf2(AsBytes("material"), own.GetSharedSecret(), kExchangeRounds, 256));
        }
        for (int i = 0; i < 3; ++i) {
            benchmark::DoNotOptimize(pbkdf2(AsBytes("server-password"), salt, kPasswordRounds, 32));
        }
        for (int i = 0; i < 2; ++i) {
            benchmark::DoNotOptimize(pbkdf2(AsBytes("name:password"), base, kMaterialRounds, 256));
        }
        for (int i = 0; i < 4; ++i) {
            benchmark::DoNotOptimize(pbkdf2(AsBytes("name:password"), base, kSessionKeyRounds, 256));
        }
    }
    const double seconds = ThreadCpuSeconds() - start;
    const double perHandshake = seconds / static_cast<double>(state.iterations());
    state.counters["ms"] = perHandshake * 1000;
    if (g_floorSeconds > 0) state.counters["vs_floor"] = perHandshake / g_floorSeconds;
}

void BM_HandshakeCryptoDaemon(benchmark::State& state) {
    RunHandshakeCrypto(state, [](std::span<const uint8_t> p, std::span<const uint8_t> s, uint32_t r, int64_t n) {
        return Pbkdf2(p, s, r, n);
    });
}

void BM_HandshakeCryptoGeneric(benchmark::State& state) {
    RunHandshakeCrypto(state, [](std::span<const uint8_t> p, std::span<const uint8_t> s, uint32_t r, int64_t n) {
        std::vector<uint8_t> out(static_cast<size_t>(n));
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), s.data(),
                          static_cast<int>(s.size()), static_cast<int>(r), EVP_sha256(), static_cast<int>(n),
                          out.data());
        return out;
    });
}

}  // namespace

BENCHMARK(BM_HandshakeCryptoFloor)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HandshakeCryptoFloorWithMasterPassword)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HandshakeCryptoDaemon)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HandshakeCryptoGeneric)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
