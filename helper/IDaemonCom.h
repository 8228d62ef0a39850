#pragma once
#include <cstdint>

// vlmhelper's end of the helper channel to vlmdaemon.
class IDaemonCom {
public:
    virtual ~IDaemonCom() = default;
    // Connects; returns once vlmdaemon holds the other end (or Interrupt).
    virtual bool Init() = 0;
    // The daemon's count of ready viewer sessions, or -1 when the link failed.
    virtual std::int32_t GetAmountOfActiveSessions() = 0;
    // From another thread: releases a blocked Init or query and makes every
    // later one fail at once, until Resume.
    virtual void Interrupt() = 0;
    virtual void Resume() = 0;
};
