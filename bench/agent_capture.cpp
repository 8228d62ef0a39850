// Capture plus change detection of a 1920x1080 screen per frame (MIT-SHM
// grab of an Xvfb screen and the tile comparison with the previous grab),
// against a plain memcpy of the same frame; also the detection and merge of
// a screen of scattered changes, and the conversion of a depth-16 and a
// depth-30 grab to 32-bit pixels. Printed as ratios against the memcpy.

#include <X11/Xlib.h>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/capture/ChangedTiles.h"
#include "agent/capture/PixelLayout.h"
#include "agent/capture/ScreenImage.h"
#include "agent/capture/ShmImage.h"
#include "bench/XvfbForBench.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;

Display* g_display = nullptr;
std::map<std::string, double> g_usPerFrame;

void Record(benchmark::State& state, const char* name)
{
    state.SetItemsProcessed(state.iterations());
    g_usPerFrame[name] = 0;  // filled by the reporter
}

void BM_MemcpyFrame(benchmark::State& state)
{
    std::vector<uint8_t> from(kFrameBytes, 0x5A);
    std::vector<uint8_t> to(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    Record(state, "memcpy");
}

void BM_CaptureAndDetect(benchmark::State& state)
{
    Window root = DefaultRootWindow(g_display);
    XWindowAttributes a{};
    XGetWindowAttributes(g_display, root, &a);
    auto imageA = ShmImage::Create(g_display, a.visual, a.depth, kWidth, kHeight);
    auto imageB = ShmImage::Create(g_display, a.visual, a.depth, kWidth, kHeight);
    if (!imageA || !imageB) {
        state.SkipWithError("no MIT-SHM image");
        return;
    }
    ScreenImage image(root, 0, 0, kWidth, kHeight, std::move(imageA), std::move(imageB));
    image.Refresh();
    for (auto _ : state) {
        image.Refresh();  // grab into the other image, compare every tile
        benchmark::DoNotOptimize(image.HasChanges());
    }
    Record(state, "capture+detect");
}

void BM_CaptureOnly(benchmark::State& state)
{
    Window root = DefaultRootWindow(g_display);
    XWindowAttributes a{};
    XGetWindowAttributes(g_display, root, &a);
    auto image = ShmImage::Create(g_display, a.visual, a.depth, kWidth, kHeight);
    if (!image) {
        state.SkipWithError("no MIT-SHM image");
        return;
    }
    for (auto _ : state) {
        image->Grab(root, 0, 0);
        benchmark::DoNotOptimize(image->Data());
    }
    Record(state, "capture alone");
}

void BM_DetectScatteredChanges(benchmark::State& state)
{
    // Every other tile of every other tile row changed: 836 rectangles
    // that never touch, the worst case for the merge.
    std::vector<uint8_t> previous(kFrameBytes, 0);
    std::vector<uint8_t> current = previous;
    for (uint32_t ty = 0; ty < kHeight / kTileSize; ty += 2) {
        for (uint32_t tx = 0; tx < kWidth / kTileSize; tx += 2) {
            current[(size_t{ty} * kTileSize * kWidth + size_t{tx} * kTileSize) * 4] = 1;
        }
    }
    std::vector<Rect> rects;
    for (auto _ : state) {
        rects.clear();
        DetectChangedTiles(current.data(), previous.data(), kWidth, kHeight, kWidth * 4, rects);
        benchmark::DoNotOptimize(rects.data());
    }
    state.counters["rects"] = static_cast<double>(rects.size());
    Record(state, "scattered detect+merge");
}

void ConvertFrame(benchmark::State& state, const PixelLayout& layout, const char* name)
{
    const PixelLayoutConverter converter(layout);
    const uint32_t bytesPerPixel = layout.bitsPerPixel / 8;
    std::vector<uint8_t> grabbed(size_t{kWidth} * kHeight * bytesPerPixel);
    for (size_t i = 0; i < grabbed.size(); ++i) grabbed[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> converted(kFrameBytes);
    for (auto _ : state) {
        converter.Convert(grabbed.data(), kWidth, kHeight, kWidth * bytesPerPixel, converted.data());
        benchmark::DoNotOptimize(converted.data());
        benchmark::ClobberMemory();
    }
    Record(state, name);
}

void BM_ConvertDepth16(benchmark::State& state)
{
    PixelLayout layout;
    layout.bitsPerPixel = 16;
    layout.redMask = 0xF800;
    layout.greenMask = 0x07E0;
    layout.blueMask = 0x001F;
    ConvertFrame(state, layout, "convert depth 16");
}

void BM_ConvertDepth30(benchmark::State& state)
{
    PixelLayout layout;
    layout.redMask = 0x3FF00000;
    layout.greenMask = 0x000FFC00;
    layout.blueMask = 0x000003FF;
    ConvertFrame(state, layout, "convert depth 30");
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            const double ns = run.GetAdjustedRealTime();  // in the run's unit, microseconds here
            if (name.find("Memcpy") != std::string::npos) g_usPerFrame["memcpy"] = ns;
            if (name.find("CaptureAndDetect") != std::string::npos) g_usPerFrame["capture+detect"] = ns;
            if (name.find("Scattered") != std::string::npos) g_usPerFrame["scattered detect+merge"] = ns;
            if (name.find("CaptureOnly") != std::string::npos) g_usPerFrame["capture alone"] = ns;
            if (name.find("ConvertDepth16") != std::string::npos) g_usPerFrame["convert depth 16"] = ns;
            if (name.find("ConvertDepth30") != std::string::npos) g_usPerFrame["convert depth 30"] = ns;
        }
    }
};

}  // namespace

BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureAndDetect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectScatteredChanges)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertDepth16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertDepth30)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    spdlog::set_level(spdlog::level::off);
    XvfbForBench server(kWidth, kHeight);
    if (server.Display().empty()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    g_display = XOpenDisplay(server.Display().c_str());
    if (g_display == nullptr) return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    XCloseDisplay(g_display);
    const double anchor = g_usPerFrame["memcpy"];
    if (anchor > 0) {
        std::printf("\nagainst a memcpy of one 1920x1080 frame (%.0f us):\n", anchor);
        for (const auto& [name, ns] : g_usPerFrame) {
            if (name != "memcpy" && ns > 0) std::printf("  %-24s %.2fx  (%.0f us)\n", name.c_str(), ns / anchor, ns);
        }
        std::printf("target: capture+detect at most 3x\n");
    }
    benchmark::Shutdown();
    return 0;
}
