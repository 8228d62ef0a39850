#include "agent/XErrors.h"

#include <mutex>

#include "common/Log.h"

namespace {

// One trap at a time: the traps are short and the handler is process-wide.
std::mutex g_trapMutex;
struct TrapState {
    Display* display = nullptr;
    int major = -1;
    int minor = -1;
    bool failed = false;
};
TrapState g_trap;
std::mutex g_stateMutex;  // guards g_trap against the handler on other threads

std::atomic<bool> g_displayLost{false};
std::atomic<DisplayLostAction> g_lostAction{nullptr};

// Xlib's default ends the process here; returning instead leaves the
// connection marked dead, so the calls of every thread return and the run
// loop can end the agent the ordinary way.
void DisplayLostExit(Display* /*display*/, void* /*data*/)
{
    if (g_displayLost.exchange(true)) return;
    LOG_ERROR("Lost the connection to the X display.");
    if (DisplayLostAction action = g_lostAction.load()) action();
}

// Called before the exit handler; the default would print to stderr only.
int IOErrorHandler(Display* /*display*/) { return 0; }

}  // namespace

int ErrorHandler(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(g_stateMutex);
        if (g_trap.display != nullptr && display == g_trap.display && event->request_code == g_trap.major &&
            (g_trap.minor < 0 || event->minor_code == g_trap.minor)) {
            g_trap.failed = true;
            return 0;
        }
    }
    LOG_INFO("Caught X error - code: {}", static_cast<int>(event->error_code));
    return 0;
}

void InstallErrorHandler()
{
    XSetErrorHandler(ErrorHandler);
}

void InstallErrorHandlers(Display* display)
{
    InstallErrorHandler();
    XSetIOErrorHandler(IOErrorHandler);
    XSetIOErrorExitHandler(display, DisplayLostExit, nullptr);
}

void SetDisplayLostAction(DisplayLostAction action) { g_lostAction.store(action); }

bool DisplayLost() { return g_displayLost.load(); }

XErrorTrap::XErrorTrap(Display* display, int majorOpcode, int minorOpcode) : m_display(display)
{
    g_trapMutex.lock();
    InstallErrorHandler();
    std::lock_guard lock(g_stateMutex);
    g_trap = TrapState{display, majorOpcode, minorOpcode, false};
}

XErrorTrap::~XErrorTrap()
{
    {
        std::lock_guard lock(g_stateMutex);
        g_trap = TrapState{};
    }
    g_trapMutex.unlock();
}

bool XErrorTrap::Failed()
{
    XSync(m_display, False);
    std::lock_guard lock(g_stateMutex);
    return g_trap.failed;
}
