// Cost of one record through the two ways in: spdlog's default logger and
// printf-style CLogger::Log, written to a file; and of a record below the
// threshold, which spdlog drops before formatting.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/CLogger.h"
#include "common/Log.h"

namespace {

struct LogDir {
    LogDir() {
        char tmpl[] = "/tmp/vlm-bench-log-XXXXXX";
        path = ::mkdtemp(tmpl);
        CLogger::Instance().Init(path, 2, 2, "bench");
    }
    ~LogDir() { std::filesystem::remove_all(path); }
    std::string path;
};

LogDir& Dir() {
    static LogDir dir;
    return dir;
}

void BM_SpdlogRecord(benchmark::State& state) {
    Dir();
    int i = 0;
    for (auto _ : state) LOG_INFO("record {} of the benchmark with a value {}", i++, 3.5);
}
BENCHMARK(BM_SpdlogRecord)->Threads(1)->Threads(4);

void BM_PrintfRecord(benchmark::State& state) {
    Dir();
    int i = 0;
    for (auto _ : state) CLOG(2, "record %d of the benchmark with a value %f", __func__, i++, 3.5);
}
BENCHMARK(BM_PrintfRecord);

void BM_RecordBelowThreshold(benchmark::State& state) {
    Dir();
    int i = 0;
    for (auto _ : state) LOG_DEBUG("record {} of the benchmark with a value {}", i++, 3.5);
}
BENCHMARK(BM_RecordBelowThreshold);

}  // namespace

BENCHMARK_MAIN();
