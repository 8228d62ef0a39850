// Base64 in the system's dialect: the handshake and the stored keys are
// small, but the MAC list and cipher texts can grow; both directions should
// stay linear and allocate once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Base64.h"

static std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return data;
}

static void BM_Base64Encode(benchmark::State& state) {
    const auto data = Bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Encode(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(128)->Arg(64 << 10);

static void BM_Base64Decode(benchmark::State& state) {
    const std::string text = Base64Encode(Bytes(static_cast<std::size_t>(state.range(0))));
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Base64Decode(text, out));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(128)->Arg(64 << 10);

BENCHMARK_MAIN();
