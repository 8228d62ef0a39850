#pragma once
// Small facts about the computer and the calling thread.

#include <chrono>
#include <string>
#include <string_view>

#include <sys/types.h>

// The host name, or "UnknownHostName" when it cannot be read or does not fit
// kHostNameBufferSize bytes with its NUL.
std::string GetHostName();
inline constexpr size_t kHostNameBufferSize = 64;

// "<system name in lower case> <distribution> <kernel release> <machine>",
// e.g. "linux Debian GNU/Linux 12 (bookworm) 6.1.0-13-amd64 x86_64"; an
// unknown distribution leaves two spaces in a row, a failing uname gives
// "unkown system". Computed at most once per kSystemVersionRefresh; callers
// in between get the kept text.
std::string GetSystemVersion();
inline constexpr std::chrono::seconds kSystemVersionRefresh{60};

// The kernel id of the calling thread.
pid_t GetThreadId();

// Names the calling thread. Names longer than kMaxThreadNameLength are
// refused by the system and the thread keeps its old name.
void SetThreadName(std::string_view name);
inline constexpr size_t kMaxThreadNameLength = 15;
