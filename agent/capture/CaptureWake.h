#pragma once
// What the capture loop sleeps on while the screen is still: input on its
// X connection (damage, a screen change), a wake from the control thread
// (a viewer's request, or input injected on the shared connection, whose
// round trips can take the loop's events off the socket), or a deadline.

#include <X11/Xlib.h>

#include "common/UniqueFd.h"

class CaptureWake {
public:
    enum class Reason { Input, Woken, Timeout };

    CaptureWake();
    CaptureWake(const CaptureWake&) = delete;
    CaptureWake& operator=(const CaptureWake&) = delete;

    // Safe from any thread; never blocks. A wake not yet waited for ends
    // the next wait at once.
    void Notify();
    // Waits at most timeoutMs. Events already in Xlib's queue count as
    // input, so none is slept over. Without an event descriptor only the
    // deadline and the X connection end the wait.
    Reason Wait(Display* display, int timeoutMs);
    // Whether events wait in the queue or on the connection; never blocks.
    static bool HasInput(Display* display);

private:
    UniqueFd m_event;
};
