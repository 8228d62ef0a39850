#pragma once
// Where DaemonApp's ComServer state machine stands.

#include <cstdint>

enum class ComServerState : uint32_t {
    Verify = 0,            // a verification is needed
    InitialIpUpdate = 1,   // verified; the first IP report is due
    PeriodicIpUpdate = 2,  // reporting the addresses every interval
    RetryWait = 3,         // waiting out the retry delay after a failure
};

// "Verify", "InitialIpUpdate", "PeriodicIpUpdate", "RetryWait".
constexpr const char* ComServerStateName(ComServerState state) {
    switch (state) {
        case ComServerState::Verify: return "Verify";
        case ComServerState::InitialIpUpdate: return "InitialIpUpdate";
        case ComServerState::PeriodicIpUpdate: return "PeriodicIpUpdate";
        case ComServerState::RetryWait: return "RetryWait";
    }
    return "?";
}
