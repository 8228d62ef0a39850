#pragma once
// Run-length coding of 8-bit symbols with 8-bit counts and of 16-bit symbols
// with 16-bit little-endian counts: a run of two or more equal symbols is the
// symbol twice and the number of further copies (at most 255 or 65535); every
// other symbol is copied as it is. One or two symbols are copied unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

class RunLengthEncoding {
public:
    static constexpr uint32_t kMaxCount8 = 255;
    static constexpr uint32_t kMaxCount16 = 65535;

    virtual ~RunLengthEncoding() = default;

    // Empty when there is no symbol or the result does not fit.
    std::span<const uint8_t> Compress(std::span<const uint8_t> symbols, std::span<uint8_t> dst) const;
    // The symbols are count 16-bit little-endian words.
    std::span<const uint8_t> Compress(const uint8_t* symbols, size_t count, std::span<uint8_t> dst) const;
};
