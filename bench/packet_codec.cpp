// Encode plus decode of 64 KiB payloads with tags and encryption on, against
// zlib compress2 alone at the same level on the same data.

#include "common/StreamCipher.h"
#include "session/codec/PacketDecoder.h"
#include "session/codec/PacketEncoder.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <openssl/rand.h>
#include <zlib.h>

namespace {

constexpr size_t kPayload = 64 * 1024;
constexpr int kLevel = 4;

class BenchOwner : public IPacketCodecOwner {
public:
    uint32_t GetSessionStartAttempts() const override { return 0; }
    void AddImageBytesInFlight(uint64_t) override {}
    bool IsHmacRequired() const override { return required; }
    void SetHmacRequired(bool on) override { required = on; }
    const std::vector<uint8_t>& GetReceiveHmacKey() const override { return key; }
    void SetReceiveHmacKey(std::vector<uint8_t> k) override { key = std::move(k); }
    bool required = false;
    std::vector<uint8_t> key;
};

std::vector<uint8_t> Data(bool compressible)
{
    std::vector<uint8_t> v(kPayload);
    if (compressible) {
        const std::string line = "-rw-r--r--  1 user staff  18234 Dec 17 04:21 quarterly-report-final.odt\n";
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(line[i % line.size()] + (i / 4096) % 3);
    } else {
        RAND_bytes(v.data(), static_cast<int>(v.size()));
    }
    return v;
}

void BM_Compress2Alone(benchmark::State& state)
{
    const auto data = Data(state.range(0) != 0);
    std::vector<uint8_t> out(compressBound(data.size()));
    for (auto _ : state) {
        uLongf len = out.size();
        compress2(out.data(), &len, data.data(), data.size(), kLevel);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_CodecEncodeDecode(benchmark::State& state)
{
    const auto data = Data(state.range(0) != 0);
    BenchOwner sendOwner;
    BenchOwner receiveOwner;
    PacketEncoder encoder(sendOwner);
    PacketDecoder decoder(receiveOwner);
    encoder.SetCompressionLevel(kLevel);
    const std::vector<uint8_t> salt = {1, 2, 3};
    encoder.SetHmacKey("secret", salt, 1);
    decoder.SetKeys("secret", salt, 1, true);
    std::vector<uint8_t> iv(16, 7);
    std::vector<uint8_t> key(32, 9);
    encoder.SetCipherMode(3);
    encoder.SetCipher(std::make_unique<StreamCipher>(iv.data(), key.data(), key.size(), true));
    decoder.SetCipher(std::make_unique<StreamCipher>(iv.data(), key.data(), key.size(), true));
    std::vector<uint8_t> frame;
    std::vector<uint8_t> payload;
    uint32_t type = 0;
    for (auto _ : state) {
        encoder.EncodePacket(7, data.data(), data.size(), frame);
        const auto plain = decoder.ReadPacket(frame);
        if (!decoder.DecodePacket(plain.data(), plain.size(), type, payload, 7)) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Compress2Alone)->Arg(1)->Arg(0)->ArgName("compressible");
BENCHMARK(BM_CodecEncodeDecode)->Arg(1)->Arg(0)->ArgName("compressible");

BENCHMARK_MAIN();
