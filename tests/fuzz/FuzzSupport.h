#pragma once
// What every fuzz target shares: silent logging (a log line per input would
// drown the run), the tool stand-ins first on PATH (some parsers lead to a
// system command, which must never be the real one), and a reader that takes
// structured values from the fuzzer's bytes.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A target that needs more set-up (files, settings) defines this; it runs
// once, after the common set-up.
extern "C" void FuzzTargetSetUp() __attribute__((weak));

// Each target program includes this header once: libFuzzer calls this
// before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    std::string path = VLM_SUPPORT_BIN;
    if (const char* old = std::getenv("PATH")) path.append(":").append(old);
    setenv("PATH", path.c_str(), 1);
    if (FuzzTargetSetUp) FuzzTargetSetUp();
    return 0;
}

// Reads the fuzzer's bytes front to back; past the end every value is zero
// or empty, so a harness never needs to check before it reads.
class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_pos >= m_size; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
    std::string_view Bytes(size_t n) {
        n = std::min(n, m_size - std::min(m_pos, m_size));
        std::string_view out(reinterpret_cast<const char*>(m_data) + m_pos, n);
        m_pos += n;
        return out;
    }
    // A record: a u16 length, then that many bytes (fewer at the end).
    std::string_view Record() { return Bytes(U16()); }
    std::string_view Rest() { return Bytes(m_size); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

inline std::vector<uint8_t> ToByteVector(std::string_view text) { return {text.begin(), text.end()}; }

// A broken property: says which, then aborts so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                              \
        }                                                                              \
    } while (false)
