// The remote tools, each against an anchor measured in the same run:
//  - a 256 MiB transfer from a loopback service through a tunnel into
//    encoded packets, against its floor: a raw loopback TCP copy of the same
//    bytes plus the codec's cost for them in the same records (tags and
//    encryption on); the ratio is floor time / tunnel time (target >= 0.7);
//  - the process's CPU share while a root shell sits idle at its prompt,
//    beside the share of the same process with no shell (target < 1% of a
//    core);
//  - the time from a command to its output for echo (median), against a
//    plain bash on two pipes answering the same echo.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "common/StreamCipher.h"
#include "common/UniqueFd.h"
#include "session/codec/PacketEncoder.h"
#include "session/shell/SysShell.h"
#include "session/tunnels/TcpTunnelConnection.h"
#include "session/tunnels/TunnelDataRecord.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTransferBytes = 256u * 1024u * 1024u;
constexpr size_t kCopyBlock = 64 * 1024;

class BenchOwner : public IPacketCodecOwner {
public:
    uint32_t GetSessionStartAttempts() const override { return 0; }
    void AddImageBytesInFlight(uint64_t) override {}
    bool IsHmacRequired() const override { return false; }
    void SetHmacRequired(bool) override {}
    const std::vector<uint8_t>& GetReceiveHmacKey() const override { return key; }
    void SetReceiveHmacKey(std::vector<uint8_t> k) override { key = std::move(k); }
    std::vector<uint8_t> key;
};

// An encoder as an established session has it: tags and AES-256 on.
std::unique_ptr<PacketEncoder> MakeEncoder(BenchOwner& owner) {
    auto encoder = std::make_unique<PacketEncoder>(owner);
    const std::vector<uint8_t> salt = {1, 2, 3};
    encoder->SetHmacKey("secret", salt, 1);
    const std::vector<uint8_t> iv(16, 7);
    const std::vector<uint8_t> key(32, 9);
    encoder->SetCipherMode(3);
    encoder->SetCipher(std::make_unique<StreamCipher>(iv.data(), key.data(), key.size(), true));
    return encoder;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A listening loopback socket and its port.
UniqueFd Listen(uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd.Get(), 4) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return UniqueFd();
    }
    port = ntohs(a.sin_port);
    return fd;
}

UniqueFd Connect(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
    return fd;
}

void WriteAllBytes(int fd, const std::vector<uint8_t>& block, size_t total) {
    size_t sent = 0;
    while (sent < total) {
        const size_t n = std::min(block.size(), total - sent);
        const ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<size_t>(w);
    }
}

// Raw loopback copy of kTransferBytes.
double RawCopySeconds(const std::vector<uint8_t>& block) {
    uint16_t port = 0;
    UniqueFd listener = Listen(port);
    UniqueFd client = Connect(port);
    UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto t0 = Clock::now();
    std::thread writer([&] { WriteAllBytes(client.Get(), block, kTransferBytes); });
    std::vector<uint8_t> buffer(kCopyBlock);
    size_t got = 0;
    while (got < kTransferBytes) {
        const ssize_t n = ::recv(server.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    writer.join();
    return Seconds(Clock::now() - t0);
}

// The codec's cost for the same bytes in the records a tunnel sends.
double CodecSeconds(const std::vector<uint8_t>& block) {
    BenchOwner owner;
    auto encoder = MakeEncoder(owner);
    std::vector<uint8_t> frame;
    const auto t0 = Clock::now();
    for (size_t done = 0; done < kTransferBytes; done += TcpTunnelConnection::kReadSize) {
        const size_t at = done % block.size();
        const auto record = BuildTunnelData("bench", std::span<const uint8_t>(block.data() + at,
                                                                             TcpTunnelConnection::kReadSize));
        encoder->EncodePacket(PT_TCP_TUNNEL_DATA, record.data(), record.size(), frame);
        benchmark::DoNotOptimize(frame.data());
    }
    return Seconds(Clock::now() - t0);
}

// The same bytes from a loopback service through a tunnel into packets.
double TunnelSeconds(const std::vector<uint8_t>& block) {
    uint16_t port = 0;
    UniqueFd listener = Listen(port);
    BenchOwner owner;
    auto encoder = MakeEncoder(owner);
    std::mutex mutex;
    std::condition_variable done;
    size_t delivered = 0;
    std::vector<uint8_t> frame;
    SessionSink sink{[&](PacketType type, const uint8_t* data, size_t size) {
                         std::lock_guard<std::mutex> lock(mutex);
                         encoder->EncodePacket(type, data, size, frame);
                         delivered += size - kTunnelDataHeadSize - 5;
                         if (delivered >= kTransferBytes) done.notify_all();
                     },
                     [](int) { return true; }, {}, {}};
    TcpTunnelConnection tunnel("bench", TcpTunnelSettings{port, "127.0.0.1"}, sink);
    // The tunnel's thread connects, then relays.
    tunnel.Start();
    UniqueFd service(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (service.Get() < 0) {
        tunnel.Stop();
        return 0;
    }
    const auto t0 = Clock::now();
    std::thread writer([&] { WriteAllBytes(service.Get(), block, kTransferBytes); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return delivered >= kTransferBytes; });
    }
    const double seconds = Seconds(Clock::now() - t0);
    writer.join();
    tunnel.Stop();
    return seconds;
}

void BM_TunnelTransferAgainstFloor(benchmark::State& state) {
    std::vector<uint8_t> block(kCopyBlock);
    RAND_bytes(block.data(), static_cast<int>(block.size()));
    double tunnel = 0;
    double floor = 0;
    for (auto _ : state) {
        floor = RawCopySeconds(block) + CodecSeconds(block);
        tunnel = TunnelSeconds(block);
        state.SetIterationTime(tunnel);
    }
    state.counters["MiB_per_s"] = kTransferBytes / 1048576.0 / tunnel;
    state.counters["floor_MiB_per_s"] = kTransferBytes / 1048576.0 / floor;
    state.counters["ratio_vs_floor"] = floor / tunnel;
}

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double CpuShareOver(std::chrono::milliseconds span) {
    const double c0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(span);
    return (CpuSeconds() - c0) / Seconds(Clock::now() - t0);
}

// Collects the shell's output and wakes a waiter when it holds a text.
struct OutputWatch {
    std::mutex mutex;
    std::condition_variable cond;
    std::string output;
    SessionSink Sink() {
        return {[this](PacketType, const uint8_t* data, size_t size) {
                    std::lock_guard<std::mutex> lock(mutex);
                    output.append(reinterpret_cast<const char*>(data), size);
                    cond.notify_all();
                },
                [](int) { return true; }, {}, {}};
    }
    bool Wait(const std::string& text, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, limit, [&] { return output.find(text) != std::string::npos; });
    }
};

// A root shell at its first prompt, the output seen so far cleared.
bool OpenRootShell(SysShell& shell, OutputWatch& watch) {
    shell.Init(0, true);
    shell.Open("bench");
    if (!watch.Wait("$</data>", std::chrono::seconds(10))) {
        return false;
    }
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.output.clear();
    return true;
}

void BM_IdleShellCpuShare(benchmark::State& state) {
    double idle = 0;
    double anchor = 0;
    for (auto _ : state) {
        anchor = CpuShareOver(std::chrono::milliseconds(3000));
        OutputWatch watch;
        SysShell shell(watch.Sink());
        if (!OpenRootShell(shell, watch)) {
            state.SkipWithError("no prompt");
            return;
        }
        idle = CpuShareOver(std::chrono::milliseconds(3000));
        shell.Close("bench");
        state.SetIterationTime(3.0);
    }
    state.counters["idle_shell_pct_core"] = idle * 100;
    state.counters["no_shell_pct_core"] = anchor * 100;
    state.counters["ratio_vs_1pct_target"] = idle / 0.01;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A bare bash on two pipes: write "echo mN", read until "mN\n" comes back.
double BareBashEchoMedianUs(int rounds) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        char bash[] = "/bin/bash";
        char* argv[] = {bash, nullptr};
        ::execv(bash, argv);
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::vector<double> times;
    char buffer[4096];
    for (int i = 0; i < rounds; ++i) {
        const std::string want = "m" + std::to_string(i) + "\n";
        const std::string command = "echo " + want;
        const auto t0 = Clock::now();
        WriteAll(in[1], command);
        std::string got;
        while (got.find(want) == std::string::npos) {
            const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        times.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    ::close(in[1]);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return Median(times);
}

void BM_EchoCommandToOutput(benchmark::State& state) {
    constexpr int kRounds = 50;
    double shellUs = 0;
    double bareUs = 0;
    for (auto _ : state) {
        OutputWatch watch;
        SysShell shell(watch.Sink());
        if (!OpenRootShell(shell, watch)) {
            state.SkipWithError("no prompt");
            return;
        }
        std::vector<double> times;
        int missed = 0;
        for (int i = 0; i < kRounds; ++i) {
            const std::string mark = "m" + std::to_string(i);
            // The output form, not the echo of the command.
            const std::string want = "<data>" + mark + "\n";
            const auto t0 = Clock::now();
            shell.SendCommand("bench", false, "echo " + mark + "\n");
            if (!watch.Wait(want, std::chrono::seconds(2))) {
                ++missed;
                std::lock_guard<std::mutex> lock(watch.mutex);
                fprintf(stderr, "missed %s in [%s]\n", mark.c_str(), watch.output.c_str());
            }
            times.push_back(Seconds(Clock::now() - t0) * 1e6);
            // The prompt follows; the next command waits for it.
            watch.Wait("$</data>", std::chrono::seconds(2));
            std::lock_guard<std::mutex> lock(watch.mutex);
            watch.output.clear();
        }
        shell.Close("bench");
        shellUs = Median(times);
        state.counters["missed"] = missed;
        bareUs = BareBashEchoMedianUs(kRounds);
        state.SetIterationTime(shellUs / 1e6);
    }
    state.counters["median_us"] = shellUs;
    state.counters["bare_bash_median_us"] = bareUs;
    state.counters["ratio_vs_bare_bash"] = bareUs > 0 ? shellUs / bareUs : 0;
}

}  // namespace

BENCHMARK(BM_TunnelTransferAgainstFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleShellCpuShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoCommandToOutput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
