// The X and channel sides of scripts/peer-bench.py, which compares vlmagent
// with an open-source screen server on one Xvfb. Subcommands (each prints
// one line per event, times in ns of CLOCK_MONOTONIC, which Python's
// time.monotonic_ns reads too):
//   animate DISPLAY SECONDS   redraws the whole screen as fast as it can
//   box DISPLAY STEPS         a 100x100 box that moves every 20 ms:
//                             "box X Y T" once each step is drawn, T
//                             when its drawing began
//   still DISPLAY             paints a still desktop picture
//   agent PID SECONDS         the daemon's side of the agent's channels:
//                             JPEG-80 with the automatic ladder, resumed;
//                             "frame T LEFT TOP W H FORMAT WHOLE" per frame
// Not a Google Benchmark: the script runs it by hand.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/AgentBenchSide.h"

namespace {

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr unsigned kBox = 100;
constexpr uint32_t kBackground = 0x203040;
constexpr uint32_t kBoxColour = 0xFF2020;
constexpr size_t kHeaderSize = 60;

int64_t Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Animate(Display* d, double seconds)
{
    const int64_t end = Now() + static_cast<int64_t>(seconds * 1e9);
    agent_bench::Animate(d, kWidth, kHeight, [end] { return Now() < end; });
    return 0;
}

int Box(Display* d, int steps)
{
    const int y = static_cast<int>(kHeight / 2 - kBox / 2);
    int x = 0;
    for (int step = 0; step < steps; ++step) {
        // Taken before drawing: a server that reacts within the round trip
        // of XSync must not have its update counted as coming before the step.
        const int64_t drawn = Now();
        agent_bench::Fill(d, kBackground, x, y, kBox, kBox);
        x = (x + 37) % static_cast<int>(kWidth - kBox);
        agent_bench::Fill(d, kBoxColour, x, y, kBox, kBox);
        XSync(d, False);
        std::printf("box %d %d %lld\n", x, y, static_cast<long long>(drawn));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

int Agent(pid_t pid, double seconds)
{
    signal(SIGPIPE, SIG_IGN);
    Ipc::PipeClient general;
    Ipc::PipeClient images;
    if (!agent_bench::ConnectAndResume(pid, kWidth, kHeight, general, images)) {
        std::fprintf(stderr, "could not connect to the agent\n");
        return 1;
    }
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        general.Disconnect();
        images.Disconnect();
    });
    for (;;) {
        const std::vector<uint8_t> frame = images.Receive();
        if (frame.size() < kHeaderSize) break;
        const uint32_t height = U32(frame, 8);
        const uint32_t h = U32(frame, 32);
        const uint32_t top = height - h - U32(frame, 24);
        std::printf("frame %lld %u %u %u %u %u %u\n", static_cast<long long>(Now()), U32(frame, 20), top,
                    U32(frame, 28), h, frame[44], U32(frame, 48));
        // The script reads the frames while they come: a frame left in the
        // buffer would count as never arriving.
        std::fflush(stdout);
    }
    stopper.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s animate|box|still DISPLAY [N] | agent PID SECONDS\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "agent") return argc > 3 ? Agent(std::atoi(argv[2]), std::atof(argv[3])) : 2;
    Display* d = XOpenDisplay(argv[2]);
    if (d == nullptr) return 1;
    int status = 0;
    if (command == "animate") {
        status = Animate(d, argc > 3 ? std::atof(argv[3]) : 10.0);
    } else if (command == "box") {
        status = Box(d, argc > 3 ? std::atoi(argv[3]) : 150);
    } else if (command == "still") {
        agent_bench::Fill(d, kBackground, 0, 0, kWidth, kHeight);
        for (int i = 0; i < 12; ++i) {
            agent_bench::Fill(d, 0xE0E0E0 - i * 0x0A0A0A, 60 + i * 140, 80 + i * 60, 400, 300);
        }
        XSync(d, False);
    } else {
        status = 2;
    }
    XCloseDisplay(d);
    return status;
}
