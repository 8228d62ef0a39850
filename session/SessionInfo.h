#pragma once
// One user session of the computer as the sessions map keeps it.

#include <cstdint>
#include <string>

struct SessionInfo {
    bool active = false;     // the login session's state is "active" (false: "online")
    std::string user;        // the session's user name
    std::string sid;         // the login session id
    uint32_t graphics = 0;   // 1 X11, 2 Wayland, 0 none or unknown
    int32_t agentPid = 0;    // the session's vlmagent, 0 when it has none
    // The agent's start time (clock ticks after boot, from /proc), which
    // tells it from a later process that got the same pid; 0 when unknown.
    uint64_t agentStart = 0;

    bool operator==(const SessionInfo&) const = default;
};

inline constexpr uint32_t kGraphicsNone = 0;
inline constexpr uint32_t kGraphicsX11 = 1;
inline constexpr uint32_t kGraphicsWayland = 2;
