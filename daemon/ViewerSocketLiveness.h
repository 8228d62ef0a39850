#pragma once
// A viewer may vanish without a FIN or RST (its network drops) or stop
// reading (a frozen program): the kernel then has to tell, or the session
// would hold its slot and its ready count until the daemon restarts.

#include <chrono>
#include <string>

// Keep-alive probes after kKeepAliveIdle without traffic, kKeepAliveProbes of
// them kKeepAliveInterval apart, and at most kUserTimeout for sent data (and
// window probes) to be acknowledged: a vanished or frozen viewer's socket
// fails within about two minutes.
struct ViewerSocketLiveness {
    static constexpr std::chrono::seconds kKeepAliveIdle{60};
    static constexpr std::chrono::seconds kKeepAliveInterval{10};
    static constexpr int kKeepAliveProbes = 6;
    static constexpr std::chrono::milliseconds kUserTimeout{120000};

    // Sets the options on a viewer socket; false (logged) when one is refused.
    static bool Apply(int fd);
    // Why a viewer socket failed with `error`, for the one line that ends its
    // session.
    static std::string Reason(int error);
};
