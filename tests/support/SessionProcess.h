#pragma once
// A process of a user's login session, as a desktop would have one: run by
// setpriv as `nobody` (uid 65534) with exactly XDG_SESSION_ID, DISPLAY and
// XAUTHORITY in its environment. Killed and reaped by its pid when it goes.

#include <sys/types.h>

#include <string>

class SessionProcess {
public:
    static constexpr uid_t kNobody = 65534;

    SessionProcess(const std::string& sid, const std::string& display, const std::string& xauthority);
    ~SessionProcess();
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    // True once the process runs as nobody with its environment in place.
    bool Ready() const;
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};
