#include "common/Random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace {

constexpr size_t kAlphabetSize = sizeof(RandomStringAlphabet) - 1;
static_assert(kAlphabetSize == 62);
// Random bytes are drawn in batches of this size for the per-byte helpers.
constexpr size_t kPoolSize = 256;

// Hands out random bytes from a batch, refilled as needed; the batch is wiped
// when the pool goes, as its bytes may become salts or keys.
class BytePool {
public:
    ~BytePool() { OPENSSL_cleanse(m_bytes, sizeof m_bytes); }
    uint8_t Next() {
        if (m_pos == m_filled) {
            RandomFill(m_bytes, sizeof m_bytes);
            m_filled = sizeof m_bytes;
            m_pos = 0;
        }
        return m_bytes[m_pos++];
    }

private:
    uint8_t m_bytes[kPoolSize];
    size_t m_pos = 0;
    size_t m_filled = 0;
};

// Uniform byte in [0, range) for range in 1..256: bytes below 256 mod range
// are redrawn, which leaves a whole number of copies of the range.
uint8_t UniformByte(BytePool& pool, unsigned range) {
    const unsigned threshold = 256u % range;
    for (;;) {
        const unsigned b = pool.Next();
        if (b >= threshold) return static_cast<uint8_t>(b % range);
    }
}

uint64_t UniformUInt64(uint64_t low, uint64_t high) {
    if (low > high) throw std::invalid_argument("random range: low above high");
    const uint64_t span = high - low;
    uint64_t v = 0;
    if (span == UINT64_MAX) {
        RandomFill(&v, sizeof v);
        return v;
    }
    const uint64_t range = span + 1;
    const uint64_t threshold = (0 - range) % range;  // 2^64 mod range
    do {
        RandomFill(&v, sizeof v);
    } while (v < threshold);
    return low + v % range;
}

}  // namespace

void RandomFill(void* buffer, size_t length) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const int n = static_cast<int>(std::min<size_t>(length, INT_MAX));
        if (RAND_bytes(p, n) != 1)
            throw std::runtime_error(fmt::format("RAND_pseudo_bytes failed: {}", ERR_get_error()));
        p += n;
        length -= static_cast<size_t>(n);
    }
}

std::string RandomString(size_t n) {
    std::string text(n, '\0');
    BytePool pool;
    for (char& c : text) c = RandomStringAlphabet[UniformByte(pool, kAlphabetSize)];
    return text;
}

void RandomBytesInRange(uint8_t* buffer, size_t length, uint8_t low, uint8_t high) {
    if (low > high) throw std::invalid_argument("random range: low above high");
    if (low == 0 && high == 0xFF) {
        RandomFill(buffer, length);
        return;
    }
    BytePool pool;
    const unsigned range = static_cast<unsigned>(high - low) + 1;
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(low + UniformByte(pool, range));
}

void RandomBytes(uint8_t* buffer, size_t length) {
    RandomFill(buffer, length);
}

void RandomBytesAndNumber(uint8_t* buffer, size_t length, uint32_t maximum, uint32_t& number) {
    RandomBytes(buffer, length);
    number = RandomUInt32(0, maximum);
}

uint32_t RandomUInt32(uint32_t low, uint32_t high) {
    return static_cast<uint32_t>(UniformUInt64(low, high));
}

uint64_t RandomUInt64(uint64_t low, uint64_t high) {
    return UniformUInt64(low, high);
}
