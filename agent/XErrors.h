#pragma once
// The process-wide Xlib error handler, and a trap that catches the errors of
// one request synchronously (the handler is process-wide, so the trap only
// takes errors of its own display and request; others are logged as usual).

#include <X11/Xlib.h>

#include <atomic>

// Logs "Caught X error - code: {}" and returns 0: Xlib errors never end the agent.
int ErrorHandler(Display* display, XErrorEvent* event);

// Installs ErrorHandler once for the process.
void InstallErrorHandler();

// What a lost X connection does instead of exiting the process from
// whichever thread noticed it: called once, from that thread.
using DisplayLostAction = void (*)();
// Installs ErrorHandler and, for this connection, the I/O error handling:
// the connection is marked lost, Xlib calls on it return at once, and the
// action (set with SetDisplayLostAction) is taken.
void InstallErrorHandlers(Display* display);
void SetDisplayLostAction(DisplayLostAction action);
// Whether any connection handled by InstallErrorHandlers was lost.
bool DisplayLost();

class XErrorTrap {
public:
    // Catches errors of display whose major opcode is majorOpcode (and, when
    // minorOpcode is not negative, whose minor opcode is minorOpcode).
    XErrorTrap(Display* display, int majorOpcode, int minorOpcode = -1);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits for the server to have handled every request so far (XSync)
    // and tells whether a trapped error came in.
    bool Failed();

private:
    Display* m_display;
};
