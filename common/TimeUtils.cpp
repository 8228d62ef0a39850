#include "common/TimeUtils.h"

#include <limits>

timespec SplitNanoseconds(int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / kNanosecondsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNanosecondsPerSecond);
    return ts;
}

int64_t ToNanoseconds(int64_t seconds, int64_t nanoseconds) {
    int64_t product = 0;
    int64_t sum = 0;
    if (__builtin_mul_overflow(seconds, kNanosecondsPerSecond, &product) ||
        __builtin_add_overflow(product, nanoseconds, &sum)) {
        const bool negative = seconds < 0 || (seconds == 0 && nanoseconds < 0);
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return sum;
}

timeval SplitMicroseconds(int64_t us) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / kMicrosecondsPerSecond);
    tv.tv_usec = static_cast<suseconds_t>(us % kMicrosecondsPerSecond);
    return tv;
}

uint64_t UnixNsToFileTime(int64_t ns) {
    // |ns / 100| is below 2^57, far less than the epoch offset is from the
    // int64 limits, so the sum cannot overflow and is never negative.
    return static_cast<uint64_t>(ns / kNanosecondsPerFileTimeTick + static_cast<int64_t>(kFileTimeUnixEpoch));
}

int64_t FileTimeToUnixNs(uint64_t fileTime) {
    const __int128 ticks = static_cast<__int128>(fileTime) - static_cast<__int128>(kFileTimeUnixEpoch);
    const __int128 ns = ticks * kNanosecondsPerFileTimeTick;
    if (ns > std::numeric_limits<int64_t>::max()) {
        return std::numeric_limits<int64_t>::max();
    }
    if (ns < std::numeric_limits<int64_t>::min()) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(ns);
}
