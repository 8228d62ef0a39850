// Encode time of every image format on a 1920x1080 desktop (whole frame) and
// on a 200x200 changed region, printed as ratios against anchors measured in
// the same run: TurboJPEG's own tjCompress2 on the same pixels for the JPEG
// forms, a memcpy of the same bytes for the plain and run-length forms, and
// the plain form of the same pixels for the delta and adaptive forms.

#include "agent/encode/ImageEncoder.h"
#include "agent/encode/PixelConverters.h"
#include "common/Digests.h"
#include "tests/agent/TestImages.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <turbojpeg.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr Rect kRegion{600, 400, 800, 600};
constexpr uint32_t kQuality = 40;

// Two desktops that differ inside the region, so that every region frame
// carries a real change.
const TestImage& Desktop(int which)
{
    static const std::array<TestImage, 2> images = [] {
        TestImage a(kWidth, kHeight), b(kWidth, kHeight);
        a.PaintDesktop(1);
        b.PaintDesktop(1);
        b.Fill(kRegion, 0xF0F0F0);
        for (int32_t y = kRegion.top + 10; y + 12 < kRegion.bottom; y += 16)
            b.Fill({kRegion.left + 8, y, kRegion.right - 30, y + 9}, 0x303030);
        b.Fill({kRegion.left, kRegion.top, kRegion.right, kRegion.top + 20}, 0x3060A0);
        return std::array<TestImage, 2>{std::move(a), std::move(b)};
    }();
    return images[which];
}

// A 200x200 image holding the region's pixels: the plain forms of the
// region's bytes.
const TestImage& RegionAlone()
{
    static const TestImage image = [] {
        TestImage r(200, 200);
        const TestImage& b = Desktop(1);
        for (uint32_t y = 0; y < 200; ++y)
            std::memcpy(&r.Bytes()[y * r.Stride()], &b.View().pixels[(kRegion.top + y) * b.Stride() + kRegion.left * 4],
                        200 * 4);
        return r;
    }();
    return image;
}

void BM_Memcpy(benchmark::State& state, bool region)
{
    const TestImage& src = Desktop(0);
    std::vector<uint8_t> dst(src.View().pixels.size());
    for (auto _ : state) {
        if (region) {
            for (int32_t y = kRegion.top; y < kRegion.bottom; ++y)
                std::memcpy(&dst[y * src.Stride() + kRegion.left * 4],
                            &src.View().pixels[y * src.Stride() + kRegion.left * 4], 200 * 4);
        } else {
            std::memcpy(dst.data(), src.View().pixels.data(), dst.size());
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
}

// The payload checksum every frame carries: its cost grows with the payload,
// not with the work of the format.
void BM_Checksum(benchmark::State& state)
{
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131);
    for (auto _ : state) benchmark::DoNotOptimize(Checksum(bytes));
}

void BM_TjCompress2(benchmark::State& state, bool region, int samp, int flags, int quality, bool quantize)
{
    const TestImage& src = Desktop(1);
    const uint8_t* pixels = src.View().pixels.data();
    uint32_t w = kWidth, h = kHeight;
    if (region) {
        pixels += kRegion.top * src.Stride() + kRegion.left * 4;
        w = h = 200;
    }
    std::vector<uint8_t> quantized(src.View().pixels.size());
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    for (auto _ : state) {
        const uint8_t* in = pixels;
        if (quantize) {
            Pixels::QuantizeTo332(pixels, w, h, src.Stride() / 4, quantized, src.Stride() / 4);
            in = quantized.data();
        }
        tjCompress2(tj, in, static_cast<int>(w), static_cast<int>(src.Stride()), static_cast<int>(h), TJPF_BGRX, &buf,
                    &size, samp, quality, flags);
        benchmark::DoNotOptimize(buf);
    }
    tjFree(buf);
    tjDestroy(tj);
}

void BM_Encode(benchmark::State& state, uint8_t format, int kind)
{
    // kind 0: whole desktop; 1: the region of the desktop; 2: the region's
    // pixels as a whole 200x200 image.
    ImageEncoder encoder;
    encoder.SetEncodingMethod(format);
    encoder.SetQuality(kQuality);
    std::vector<uint8_t> out;
    if (kind == 1) encoder.EncodeFullFrame(Desktop(0).View(), out);
    int i = 0;
    for (auto _ : state) {
        if (kind == 0) encoder.EncodeFullFrame(Desktop(1).View(), out);
        else if (kind == 1) encoder.EncodeChangedRegion(Desktop(++i % 2).View(), kRegion, out);
        else encoder.EncodeFullFrame(RegionAlone().View(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

// Collects each run's time per iteration while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            if (const auto b = r.counters.find("bytes"); b != r.counters.end()) bytes[r.benchmark_name()] = b->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> bytes;
};

void Register()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("checksum/1MiB", BM_Checksum);
    for (int region = 0; region < 2; ++region) {
        const std::string where = region ? "region" : "whole";
        RegisterBenchmark(("memcpy/" + where).c_str(), BM_Memcpy, region != 0);
        RegisterBenchmark(("tj444fast/" + where).c_str(), BM_TjCompress2, region != 0, TJSAMP_444, TJFLAG_FASTDCT,
                          static_cast<int>(kQuality), false);
        RegisterBenchmark(("tjgray/" + where).c_str(), BM_TjCompress2, region != 0, TJSAMP_GRAY, TJFLAG_FASTDCT, 50,
                          false);
        RegisterBenchmark(("tj422fast332/" + where).c_str(), BM_TjCompress2, region != 0, TJSAMP_422, TJFLAG_FASTDCT,
                          50, true);
        RegisterBenchmark(("tj422accurate/" + where).c_str(), BM_TjCompress2, region != 0, TJSAMP_422,
                          TJFLAG_ACCURATEDCT, 80, false);
        for (const uint8_t f : {1, 2, 3, 4, 5, 6, 7, 13, 14, 16, 18})
            RegisterBenchmark(("format" + std::to_string(f) + "/" + where).c_str(), BM_Encode, f, region);
    }
    for (const uint8_t f : {2, 4, 16})
        RegisterBenchmark(("format" + std::to_string(f) + "/plain200").c_str(), BM_Encode, f, 2);
}

void PrintRatios(const RatioReporter& rep)
{
    const auto& t = rep.times;
    const auto checksum = t.find("checksum/1MiB");
    const double perByte = checksum == t.end() ? 0 : checksum->second / (1 << 20);
    // The same ratio with the payload checksum of each frame taken out.
    auto own = [&](const std::string& name) {
        const auto b = rep.bytes.find(name);
        return t.at(name) - (b == rep.bytes.end() ? 0 : perByte * (b->second - 60));
    };
    auto ratio = [&](const char* what, const std::string& a, const std::string& anchor, double target) {
        const auto ia = t.find(a), ib = t.find(anchor);
        if (ia == t.end() || ib == t.end() || ib->second <= 0) return;
        const double r = ia->second / ib->second;
        const double rOwn = own(a) / own(anchor);
        std::printf("%-42s %-18s / %-20s = %6.2fx, %6.2fx without checksums (target <= %.1fx)%s\n", what, a.c_str(),
                    anchor.c_str(), r, rOwn, target, r <= target ? "" : "  OVER");
    };
    std::printf("\nEvery format against memcpy and tjCompress2 (4:4:4, fast DCT, quality %u) of the same pixels:\n",
                kQuality);
    for (const char* where : {"whole", "region"})
        for (const uint8_t f : {1, 2, 3, 4, 5, 6, 7, 13, 14, 16, 18}) {
            const std::string name = "format" + std::to_string(f) + "/" + where;
            const auto it = t.find(name);
            const auto m = t.find(std::string("memcpy/") + where);
            const auto j = t.find(std::string("tj444fast/") + where);
            if (it == t.end() || m == t.end() || j == t.end()) continue;
            std::printf("  %-18s %8.1f us  %7.2fx memcpy  %6.2fx tjCompress2\n", name.c_str(), it->second / 1000.0,
                        it->second / m->second, it->second / j->second);
        }
    std::printf("\nRatios against anchors measured in this run:\n");
    for (const char* where : {"whole", "region"}) {
        const std::string w = where;
        for (const char* f : {"1", "3", "5", "6"})
            ratio("plain/run-length vs memcpy", std::string("format") + f + "/" + w, "memcpy/" + w, 4.0);
        ratio("JPEG 7-12 vs tjCompress2 4:4:4 fast", "format7/" + w, "tj444fast/" + w, 1.2);
    }
    ratio("GRAY-JPEG whole vs tjCompress2 gray", "format13/whole", "tjgray/whole", 1.2);
    ratio("RGB332-JPEG whole vs quantise+tjCompress2", "format14/whole", "tj422fast332/whole", 1.2);
    ratio("RGB24-LOSSY whole vs tjCompress2 accurate", "format18/whole", "tj422accurate/whole", 1.2);
    ratio("RGB12 delta region vs its plain form", "format2/region", "format2/plain200", 2.0);
    ratio("GRAY delta region vs its plain form", "format4/region", "format4/plain200", 2.0);
    ratio("RGB24 delta region vs its plain form", "format16/region", "format16/plain200", 2.0);
    ratio("GRAY-JPEG region vs GRAY region", "format13/region", "format4/region", 2.0);
    ratio("RGB332-JPEG region vs RGB332-RLE region", "format14/region", "format6/region", 2.0);
    ratio("RGB24-LOSSY region vs RGB24 region", "format18/region", "format16/region", 2.0);
}

}  // namespace

int main(int argc, char** argv)
{
    spdlog::set_level(spdlog::level::warn);
    Register();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
