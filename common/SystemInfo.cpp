#include "common/SystemInfo.h"

#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/TextUtils.h"

#include <array>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

std::string GetHostName() {
    std::array<char, kHostNameBufferSize> buffer{};
    // gethostname may leave a truncated name without its NUL; only a name
    // that fits with its NUL counts.
    if (gethostname(buffer.data(), buffer.size()) != 0 || buffer.back() != '\0') {
        return "UnknownHostName";
    }
    return std::string(buffer.data());
}

namespace {

std::string ComputeSystemVersion() {
    utsname info{};
    if (uname(&info) != 0) {
        return "unkown system";
    }
    std::string systemName(info.sysname);
    ToLower(systemName);

    static constexpr const char kDistributionQuery[] =
        "cat /etc/*-release | grep PRETTY_NAME | cut -c14- | rev | cut -c2- | rev";
    LOG_TRACE("Executing: {}", kDistributionQuery);
    std::vector<std::string> lines;
    std::string distribution;
    if (ExecuteCommand(kDistributionQuery, lines) && !lines.empty()) {
        distribution = std::string(TrimRight(lines.front()));
        LOG_TRACE("Distribution name line {}", distribution);
    }
    return fmt::format("{} {} {} {}", systemName, distribution, info.release, info.machine);
}

}  // namespace

std::string GetSystemVersion() {
    // Every viewer session and ComServer request asks for it, and computing
    // it runs a shell pipeline: it is kept and recomputed at most once per
    // kSystemVersionRefresh.
    static std::mutex mutex;
    static std::string cached;
    static std::chrono::steady_clock::time_point computedAt;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (cached.empty() || now - computedAt >= kSystemVersionRefresh) {
        cached = ComputeSystemVersion();
        computedAt = now;
    }
    return cached;
}

pid_t GetThreadId() {
    return gettid();
}

void SetThreadName(std::string_view name) {
    const std::string terminated(name);
    // Too long a name is refused (ERANGE); the old name stays, as intended.
    pthread_setname_np(pthread_self(), terminated.c_str());
}
