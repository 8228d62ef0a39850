#include "agent/capture/CaptureWake.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

CaptureWake::CaptureWake() : m_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CaptureWake::Notify()
{
    if (!m_event.Valid()) return;
    const uint64_t one = 1;
    // A counter at its limit is a pending wake already.
    while (write(m_event.Get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

bool CaptureWake::HasInput(Display* display) { return XEventsQueued(display, QueuedAfterReading) > 0; }

CaptureWake::Reason CaptureWake::Wait(Display* display, int timeoutMs)
{
    // Flushes what the loop asked of the server, and reads what is there.
    if (XEventsQueued(display, QueuedAfterFlush) > 0) return Reason::Input;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_event.Get(), POLLIN, 0}};
    const nfds_t count = m_event.Valid() ? 2 : 1;
    int rc;
    while ((rc = poll(fds, count, timeoutMs < 0 ? 0 : timeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0) return Reason::Timeout;
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        uint64_t value = 0;
        while (read(m_event.Get(), &value, sizeof(value)) < 0 && errno == EINTR) {
        }
        return Reason::Woken;
    }
    return Reason::Input;
}
