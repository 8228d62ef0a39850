#include "agent/encode/RunLengthEncoding.h"

#include "common/Log.h"

#include <cstring>

namespace {

// Symbols are read with memcpy: the 16-bit ones lie in a byte buffer at any
// offset.
template <typename Symbol>
struct SymbolReader {
    const uint8_t* bytes;
    Symbol operator[](size_t i) const
    {
        Symbol s;
        std::memcpy(&s, bytes + i * sizeof(Symbol), sizeof(Symbol));
        return s;
    }
};

template <typename Symbol, uint32_t MaxCount>
std::span<const uint8_t> CompressRuns(const uint8_t* bytes, size_t n, std::span<uint8_t> dst)
{
    constexpr size_t kSize = sizeof(Symbol);
    const SymbolReader<Symbol> sym{bytes};
    if (n <= 2) {
        if (n * kSize > dst.size()) return {};
        std::memcpy(dst.data(), bytes, n * kSize);
        return dst.first(n * kSize);
    }
    uint8_t* out = dst.data();
    uint8_t* const end = dst.data() + dst.size();
    size_t i = 0;
    while (i < n) {
        const Symbol s = sym[i];
        if (i + 1 < n && sym[i + 1] == s) {
            const size_t limit = (n - i - 2 > MaxCount) ? i + 2 + MaxCount : n;
            size_t j = i + 2;
            while (j < limit && sym[j] == s) ++j;
            if (static_cast<size_t>(end - out) < 3 * kSize) return {};
            const Symbol further = static_cast<Symbol>(j - i - 2);
            std::memcpy(out, &s, kSize);
            std::memcpy(out + kSize, &s, kSize);
            std::memcpy(out + 2 * kSize, &further, kSize);
            out += 3 * kSize;
            i = j;
        } else {
            if (static_cast<size_t>(end - out) < kSize) return {};
            std::memcpy(out, &s, kSize);
            out += kSize;
            ++i;
        }
    }
    return dst.first(static_cast<size_t>(out - dst.data()));
}

}  // namespace

std::span<const uint8_t> RunLengthEncoding::Compress(std::span<const uint8_t> symbols, std::span<uint8_t> dst) const
{
    if (symbols.empty()) {
        LOG_ERROR("Zero length is not compressed");
        return {};
    }
    return CompressRuns<uint8_t, kMaxCount8>(symbols.data(), symbols.size(), dst);
}

std::span<const uint8_t> RunLengthEncoding::Compress(const uint8_t* symbols, size_t count, std::span<uint8_t> dst) const
{
    if (count == 0) {
        LOG_ERROR("Zero length is not compressed");
        return {};
    }
    return CompressRuns<uint16_t, kMaxCount16>(symbols, count, dst);
}
