#pragma once
// Owners of a display connection and of a window, released with their scope.

#include <X11/Xlib.h>

#include <memory>

struct DisplayCloser {
    void operator()(Display* display) const
    {
        if (display) XCloseDisplay(display);
    }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

class WindowHandle {
public:
    WindowHandle() = default;
    WindowHandle(Display* display, Window window) : m_display(display), m_window(window) {}
    ~WindowHandle()
    {
        if (m_display && m_window) XDestroyWindow(m_display, m_window);
    }
    WindowHandle(const WindowHandle&) = delete;
    WindowHandle& operator=(const WindowHandle&) = delete;
    Window Get() const { return m_window; }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

// The 1 x 1 window at (-10, -10) through which the clipboard code talks to
// the selection owners.
inline Window NewClipboardWindow(Display* display)
{
    return XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
}
inline WindowHandle CreateClipboardWindow(Display* display)
{
    return WindowHandle(display, NewClipboardWindow(display));
}
