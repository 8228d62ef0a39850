#pragma once
// Conversions between nanoseconds, seconds and the FILETIME of the viewer
// protocol (100-nanosecond intervals since 1601-01-01 00:00:00 UTC).
// Signed 64-bit arithmetic; divisions truncate toward zero.

#include <cstdint>

#include <sys/time.h>
#include <time.h>

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
inline constexpr int64_t kMicrosecondsPerSecond = 1000000;
inline constexpr int64_t kNanosecondsPerFileTimeTick = 100;

timespec SplitNanoseconds(int64_t ns);
// Saturates at the int64 limits instead of overflowing.
int64_t ToNanoseconds(int64_t seconds, int64_t nanoseconds);
timeval SplitMicroseconds(int64_t us);

constexpr uint64_t MakeUInt64(uint32_t low, uint32_t high) {
    return (static_cast<uint64_t>(high) << 32) | low;
}
constexpr uint32_t LowPart(uint64_t value) {
    return static_cast<uint32_t>(value & 0xFFFFFFFFu);
}
constexpr uint32_t HighPart(uint64_t value) {
    return static_cast<uint32_t>(value >> 32);
}

uint64_t UnixNsToFileTime(int64_t ns);
// FILETIMEs arrive from the viewer; values whose nanoseconds do not fit in
// 64 bits saturate at the int64 limits.
int64_t FileTimeToUnixNs(uint64_t fileTime);
