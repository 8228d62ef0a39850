// Tagged stream encryption against OpenSSL's own AES-256-CTR plus
// HMAC-SHA256 over the same 64 KiB buffers. Compare the two bytes_per_second
// figures; the target is at least 0.7 of OpenSSL's throughput.

#include "common/StreamCipher.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kTagSize = 32;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

void BM_EncryptDataWithTag(benchmark::State& state) {
    const auto key = Pattern(32, 1);
    const auto iv = Pattern(16, 2);
    const auto in = Pattern(kBufferSize, 3);
    std::vector<uint8_t> out(kBufferSize + kTagSize);
    StreamCipher cipher(iv.data(), key.data(), key.size(), true);
    for (auto _ : state) {
        size_t length = 0;
        if (!cipher.EncryptData(in.data(), in.size(), out.data(), out.size(), length))
            state.SkipWithError("EncryptData failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
}
BENCHMARK(BM_EncryptDataWithTag);

void BM_OpensslAes256CtrHmacSha256(benchmark::State& state) {
    const auto key = Pattern(32, 1);
    const auto iv = Pattern(16, 2);
    const auto in = Pattern(kBufferSize, 3);
    std::vector<uint8_t> out(kBufferSize + kTagSize);

    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex(cctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error("ctr init");
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(keyed, key.data(), key.size(), params) != 1) throw std::runtime_error("hmac init");

    for (auto _ : state) {
        int len = 0;
        if (EVP_EncryptUpdate(cctx, out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
            state.SkipWithError("ctr failed");
        EVP_MAC_CTX* m = EVP_MAC_CTX_dup(keyed);
        size_t tagLen = 0;
        if (m == nullptr || EVP_MAC_update(m, out.data(), kBufferSize) != 1 ||
            EVP_MAC_final(m, out.data() + kBufferSize, &tagLen, kTagSize) != 1)
            state.SkipWithError("hmac failed");
        EVP_MAC_CTX_free(m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBufferSize));
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(cctx);
}
BENCHMARK(BM_OpensslAes256CtrHmacSha256);

}  // namespace

BENCHMARK_MAIN();
