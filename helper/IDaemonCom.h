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
    // Releases a blocked Init or receive from another thread.
    virtual void Interrupt() = 0;
};
