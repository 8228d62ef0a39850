#pragma once
// Digests, HMAC, PBKDF2 and the system's own 32-bit record checksum.
//
// The digest and MAC helpers fail closed: a failing OpenSSL call yields an
// empty optional, never an all-zero value that a forged record could match.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// A byte range [start, end) of a record that is fed as zeros, typically the
// record's own checksum or tag field. Lists are ordered by start and do not
// overlap; parts that lie outside the data are ignored.
struct ExcludedRange {
    size_t start;
    size_t end;
};

// Walks the data as alternating plain and zeroed segments. Out-of-order or
// out-of-bounds ranges are clamped so that no byte outside the data is read.
template <typename PlainFn, typename ZeroFn>
void ForEachSegment(std::span<const uint8_t> data, std::span<const ExcludedRange> excluded, PlainFn plain,
                    ZeroFn zeros) {
    size_t pos = 0;
    for (const ExcludedRange& range : excluded) {
        const size_t start = std::clamp(range.start, pos, data.size());
        const size_t end = std::clamp(range.end, start, data.size());
        if (start > pos) plain(data.subspan(pos, start - pos));
        if (end > start) zeros(end - start);
        pos = end;
    }
    if (pos < data.size()) plain(data.subspan(pos));
}

// Shifts left, feeds each byte sign-extended at the low end, appends four zero
// bytes and has no final inversion; both ends of every record compute it so,
// which is why it is not the library CRC-32.
uint32_t RangeChecksum(std::span<const uint8_t> data, std::span<const ExcludedRange> excluded);
uint32_t Checksum(std::span<const uint8_t> data);

std::optional<Md5Digest> Md5(std::span<const uint8_t> data);
std::optional<Sha256Digest> Sha256(std::span<const uint8_t> data);
// HMAC-SHA256 of the data with the excluded ranges fed as zero bytes.
std::optional<Sha256Digest> HmacSha256(std::span<const uint8_t> data, std::span<const uint8_t> key,
                                       std::span<const ExcludedRange> excluded = {});

// PBKDF2-HMAC-SHA256. A negative length throws std::length_error, a failing
// derivation std::runtime_error. Zero iterations are computed as one, which
// gives the same bytes.
std::vector<uint8_t> Pbkdf2(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations,
                            int64_t outLength);
std::vector<uint8_t> Pbkdf2(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations,
                            int64_t outLength);

// 0 when the first count bytes of a and b are equal, non-zero otherwise; its
// time does not depend on where they differ.
int ConstantTimeCompare(const void* a, const void* b, size_t count);
// The same comparison with the answer the right way round for conditions.
bool ConstantTimeEquals(const void* a, const void* b, size_t count);

// Convenience for text and byte containers.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
