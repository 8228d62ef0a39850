// Round trip of 1 MiB messages between two processes over a pipe channel,
// against a plain copy of the same bytes through two FIFOs.

#include "common/PipeClient.h"
#include "common/PipeServer.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMessage = 1024 * 1024;

std::string UniqueName(const char* what)
{
    return std::string("bench_") + what + "_" + std::to_string(getpid()) + "_";
}

bool ReadFull(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

void BM_PlainFifoRoundTrip(benchmark::State& state)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string base = std::string("/tmp/") + UniqueName("plain");
    const std::string there = base + "1";
    const std::string back = base + "2";
    mkfifo(there.c_str(), 0600);
    mkfifo(back.c_str(), 0600);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(there.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(back.c_str(), O_WRONLY | O_CLOEXEC);
        std::vector<uint8_t> buffer(kMessage);
        while (ReadFull(in, buffer.data(), buffer.size()) && WriteFull(out, buffer.data(), buffer.size())) {
        }
        _exit(0);
    }
    const int out = open(there.c_str(), O_WRONLY | O_CLOEXEC);
    const int in = open(back.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> message(kMessage, 0x5A);
    std::vector<uint8_t> echo(kMessage);
    for (auto _ : state) {
        if (!WriteFull(out, message.data(), message.size()) || !ReadFull(in, echo.data(), echo.size())) {
            state.SkipWithError("plain copy failed");
            break;
        }
    }
    close(out);
    close(in);
    waitpid(child, nullptr, 0);
    unlink(there.c_str());
    unlink(back.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kMessage));
}

void BM_PipeChannelRoundTrip(benchmark::State& state)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string channel = UniqueName("channel");
    const pid_t child = fork();
    if (child == 0) {
        {
            // Its own scope: the server removes its FIFOs before _exit.
            Ipc::PipeServer server;
            if (server.Connect(channel)) {
                for (;;) {
                    const auto message = server.Receive();
                    if (message.empty() || !server.Send(message)) break;
                }
            }
        }
        _exit(0);
    }
    Ipc::PipeClient client;
    if (!client.Connect(channel)) {
        state.SkipWithError("connect failed");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    std::vector<uint8_t> message(kMessage, 0x5A);
    for (auto _ : state) {
        if (!client.Send(message) || client.Receive().size() != kMessage) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    client.Disconnect();
    waitpid(child, nullptr, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kMessage));
}

}  // namespace

BENCHMARK(BM_PlainFifoRoundTrip)->UseRealTime();
BENCHMARK(BM_PipeChannelRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
