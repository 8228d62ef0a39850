// The daemon's CPU for one failed AuthStage1 (a wrong Enhanced II answer,
// answer mode 2), as an attacker guessing on one connection costs it:
// Hello, AuthStage1 and the authentication keys the reader applies after
// it.
//
//   BM_Pbkdf2Anchor             one PBKDF2 of 20000 rounds, 32 bytes (the
//                               anchor, measured first in the same run)
//   BM_FailedAuthStage1Before   the handlers plus the two key derivations
//                               the reader ran for every failed attempt
//                               before their keys were remembered
//   BM_FailedAuthStage1         the handlers and the reader's key step as
//                               they are
// Each prints "vs_anchor": its CPU time per attempt over the anchor's. The
// check of the answer itself needs one derivation of 20000 plus up to 20000
// rounds (the Hello salt's number), on average about 1.5 anchors.

#include <benchmark/benchmark.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Digests.h"
#include "session/ChunkQueue.h"
#include "session/PacketFactory.h"
#include "session/Session.h"
#include "session/SessionsMap.h"
#include "session/handshake/ServerIdentity.h"

namespace {

constexpr const char* kServerPassword = "bench-server-password";
constexpr uint32_t kAnchorRounds = 20000;

double g_anchorSeconds = 0;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool RunHandler(Session& session, PacketType type, const std::string& payload) {
    auto packet = MakePacket(session, type, std::vector<uint8_t>(payload.begin(), payload.end()));
    if (!packet) throw std::runtime_error("no packet object");
    std::vector<uint8_t> reply;
    PacketType next = type;
    const bool ok = packet->Process(reply, next);
    benchmark::DoNotOptimize(reply);
    return ok;
}

// One attempt: Hello, the wrong answer, then `keys` as the reader's step.
template <typename KeyStep>
void RunFailedAttempts(benchmark::State& state, KeyStep keys) {
    ServerIdentity::GetInstance().SetServerPassword(kServerPassword);
    ChunkQueue queue;
    SessionsMap sessions;
    Session session(queue, sessions, [] { return 0; });
    const std::string wrong = "<ANSWER>" + Base64Encode(std::string(64, 'A')) + "</ANSWER><ANSWER_MODE>2</ANSWER_MODE>";
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        RunHandler(session, PT_HELLO, "HELLO");
        if (RunHandler(session, PT_AUTH_STAGE1, wrong)) throw std::runtime_error("a wrong answer passed");
        keys(session);
        while (queue.ChunkCount() > 0) queue.Pop();
    }
    const double perAttempt = (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
    state.counters["attempt_ms"] = perAttempt * 1000;
    if (g_anchorSeconds > 0) state.counters["vs_anchor"] = perAttempt / g_anchorSeconds;
    ServerIdentity::GetInstance().SetServerPassword("");
}

void BM_Pbkdf2Anchor(benchmark::State& state) {
    const std::vector<uint8_t> salt(64, 0);
    const double start = ThreadCpuSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pbkdf2(kServerPassword, salt, kAnchorRounds, 32));
    }
    g_anchorSeconds = (ThreadCpuSeconds() - start) / static_cast<double>(state.iterations());
    state.counters["anchor_ms"] = g_anchorSeconds * 1000;
}

void BM_FailedAuthStage1Before(benchmark::State& state) {
    const std::vector<uint8_t> zeros(64, 0);
    RunFailedAttempts(state, [&](Session&) {
        // The send and the receive key of a failed attempt, each derived anew.
        benchmark::DoNotOptimize(Pbkdf2(kServerPassword, zeros, kAnchorRounds, 32));
        benchmark::DoNotOptimize(Pbkdf2(kServerPassword, zeros, kAnchorRounds, 32));
    });
}

void BM_FailedAuthStage1(benchmark::State& state) {
    RunFailedAttempts(state, [](Session& session) { session.ApplyAuthenticationKeys(); });
}

}  // namespace

BENCHMARK(BM_Pbkdf2Anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailedAuthStage1Before)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailedAuthStage1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
