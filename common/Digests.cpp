#include "common/Digests.h"
#include "common/HmacSha256Key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Reflected CRC-32 polynomial, although the register runs the other way.
constexpr uint32_t kChecksumPolynomial = 0xEDB88320u;
constexpr uint32_t kChecksumStart = 0xFFFFFFFFu;
constexpr size_t kChecksumTrailingZeros = 4;

constexpr std::array<uint32_t, 256> MakeChecksumTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (kChecksumPolynomial ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> ChecksumTable = MakeChecksumTable();
static_assert(ChecksumTable[1] == 0x77073096u && ChecksumTable[255] == 0x2D02EF8Du);

inline uint32_t ChecksumStep(uint32_t r, uint8_t b) {
    const uint32_t extended = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
    return ((r << 8) | extended) ^ ChecksumTable[r >> 24];
}

template <size_t N>
std::optional<std::array<uint8_t, N>> OneShotDigest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
        return std::nullopt;
    return out;
}

}  // namespace

uint32_t RangeChecksum(std::span<const uint8_t> data, std::span<const ExcludedRange> excluded) {
    uint32_t r = kChecksumStart;
    ForEachSegment(
        data, excluded,
        [&r](std::span<const uint8_t> seg) {
            for (uint8_t b : seg) r = ChecksumStep(r, b);
        },
        [&r](size_t count) {
            for (size_t i = 0; i < count; ++i) r = ChecksumStep(r, 0);
        });
    for (size_t i = 0; i < kChecksumTrailingZeros; ++i) r = ChecksumStep(r, 0);
    return r;
}

uint32_t Checksum(std::span<const uint8_t> data) {
    return RangeChecksum(data, {});
}

std::optional<Md5Digest> Md5(std::span<const uint8_t> data) {
    return OneShotDigest<16>(EVP_md5(), data);
}

std::optional<Sha256Digest> Sha256(std::span<const uint8_t> data) {
    return OneShotDigest<32>(EVP_sha256(), data);
}

std::optional<Sha256Digest> HmacSha256(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                       std::span<const ExcludedRange> excluded) {
    return HmacSha256Key(key).Compute(data, excluded);
}

int ConstantTimeCompare(const void* a, const void* b, size_t count) {
    if (count == 0) return 0;
    return CRYPTO_memcmp(a, b, count) == 0 ? 0 : 1;
}

bool ConstantTimeEquals(const void* a, const void* b, size_t count) {
    return ConstantTimeCompare(a, b, count) == 0;
}
