// vlmagent under a 1920x1080 Xvfb, fed and read by a daemon side of its two
// channels whose frames go through the independent viewer decoder of the
// tests. Figures, each with its ratio to its target:
//  - a full-screen animation (a client redrawing the whole screen as fast as
//    it can) with the automatic format ladder on: decoded frames a second
//    (target at least 30) and the agent's CPU time per frame;
//  - a 100x100 box moving every 20 ms: time from drawing to the decoded
//    frame showing it (target: median under 30 ms, two frame periods);
//  - an idle screen: the agent's CPU share.
// Not a Google Benchmark: each figure needs seconds of a running agent.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/AgentBenchSide.h"
#include "bench/XvfbForBench.h"
#include "common/PipeClient.h"
#include "tests/agent/ViewerPicture.cpp"  // the tests' decoder, compiled into this program

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr unsigned kBox = 100;
constexpr uint32_t kBoxColour = 0xFF2020;
constexpr uint32_t kBackground = 0x203040;

double AgentCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Viewer {
    Ipc::PipeClient general;
    Ipc::PipeClient images;
    std::mutex mutex;
    ViewerPicture picture;
    size_t decoded = 0;
    std::vector<size_t> formats = std::vector<size_t>(20);
    std::atomic<bool> running{true};
    // The box the painter drew last, and when.
    std::atomic<int> boxX{-1};
    std::atomic<int64_t> drawnAt{0};
    std::vector<double> latencies;
    int seenX = -1;

    void Read()
    {
        while (running.load()) {
            const auto frame = images.Receive();
            if (frame.empty()) return;
            std::lock_guard lock(mutex);
            if (!picture.Apply(frame, 7)) continue;
            ++decoded;
            ++formats[std::min<size_t>(picture.Last().format, 19)];
            const int x = boxX.load();
            if (x >= 0 && x != seenX && picture.Width() == kWidth) {
                const uint32_t p = picture.At(static_cast<uint32_t>(x + kBox / 2), kHeight / 2);
                if (((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x60) {
                    seenX = x;
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count() -
                        drawnAt.load() / 1e6);
                }
            }
        }
    }
};

// Redraws the whole screen as fast as it can until stopped.
void Animate(const std::string& display, std::atomic<bool>& stop)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    agent_bench::Animate(d, kWidth, kHeight, [&stop] { return !stop.load(); });
    XCloseDisplay(d);
}

}  // namespace

int main(int, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path agent =
        std::filesystem::absolute(argv[0]).parent_path().parent_path() / "bin" / "vlmagent";
    XvfbForBench server(kWidth, kHeight);
    if (server.Display().empty()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    const std::string logDir = std::filesystem::temp_directory_path() / ("vlm-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(logDir);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", server.Display().c_str(), 1);
        execl(agent.c_str(), "vlmagent", "--daemon", "--loglevel", "error", "--logpath", logDir.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    Viewer viewer;
    if (!agent_bench::ConnectAndResume(pid, kWidth, kHeight, viewer.general, viewer.images)) {
        std::fprintf(stderr, "could not connect to the agent\n");
        kill(pid, SIGTERM);
        return 1;
    }
    std::thread reader([&] { viewer.Read(); });

    // Animation: 8 s for the ladder's warm-up and first steps, then 10 s measured.
    std::atomic<bool> stopAnimation{false};
    std::thread animation([&] { Animate(server.Display(), stopAnimation); });
    std::this_thread::sleep_for(std::chrono::seconds(8));
    size_t startFrames;
    {
        std::lock_guard lock(viewer.mutex);
        startFrames = viewer.decoded;
        std::fill(viewer.formats.begin(), viewer.formats.end(), 0);
    }
    double startCpu = AgentCpuSeconds(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    size_t frames;
    std::vector<size_t> formats;
    {
        std::lock_guard lock(viewer.mutex);
        frames = viewer.decoded - startFrames;
        formats = viewer.formats;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double animationCpu = AgentCpuSeconds(pid) - startCpu;
    stopAnimation.store(true);
    animation.join();
    const double fps = frames / seconds;

    // Moving box.
    Display* d = XOpenDisplay(server.Display().c_str());
    agent_bench::Fill(d, kBackground, 0, 0, kWidth, kHeight);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int x = 0;
    for (int step = 0; step < 150; ++step) {
        agent_bench::Fill(d, kBackground, x, static_cast<int>(kHeight / 2 - kBox / 2), kBox, kBox);
        x = (x + 37) % static_cast<int>(kWidth - kBox);
        agent_bench::Fill(d, kBoxColour, x, static_cast<int>(kHeight / 2 - kBox / 2), kBox, kBox);
        XSync(d, False);
        viewer.drawnAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        viewer.boxX.store(x);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    viewer.boxX.store(-1);
    XCloseDisplay(d);
    std::vector<double> latencies;
    {
        std::lock_guard lock(viewer.mutex);
        latencies = viewer.latencies;
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies.empty() ? -1 : latencies[latencies.size() / 2];

    // Idle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    startCpu = AgentCpuSeconds(pid);
    start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double idleShare = (AgentCpuSeconds(pid) - startCpu) / seconds;

    viewer.running.store(false);
    viewer.general.Disconnect();
    viewer.images.Disconnect();
    reader.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(logDir);

    std::printf("full-screen animation at 1920x1080, automatic ladder from JPEG-80:\n");
    std::printf("  decoded frames a second   %.1f  (%.2fx the target of 30)\n", fps, fps / 30.0);
    std::printf("  agent CPU per frame       %.2f ms  (%.2fx a 1/70 s frame period)\n",
                frames ? animationCpu * 1000 / frames : -1.0, frames ? animationCpu / frames * 70.0 : -1.0);
    std::printf("  formats of those frames  ");
    for (size_t f = 0; f < formats.size(); ++f) {
        if (formats[f]) std::printf(" %zu:%zu", f, formats[f]);
    }
    std::printf("\nmoving 100x100 box, every 20 ms: %zu of 150 positions seen\n", latencies.size());
    std::printf("  median draw-to-decoded     %.1f ms  (%.2fx the target of 30 ms)\n", median, median / 30.0);
    std::printf("idle screen: agent CPU share %.1f%% of one core\n", idleShare * 100);
    return 0;
}
