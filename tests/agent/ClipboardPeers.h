#pragma once
// Other programs on the test's X server that use the clipboard the way old
// or slow clients do: an owner that hands its text over whole or trickles
// it in pieces (INCR), and a requestor that names no property.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

class TestClipboardOwner {
public:
    // Whole: the text in one property. Trickle: INCR, one piece of the text
    // every interval, never the closing empty piece.
    enum class Mode { Whole, Trickle };

    TestClipboardOwner(const std::string& display, std::string text, Mode mode,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(500))
        : m_text(std::move(text)), m_mode(mode), m_interval(interval), m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display == nullptr || pipe2(m_stop, O_CLOEXEC) != 0) return;
        // The requestor's window may go while a piece is on its way; Xlib's
        // default handler would end the test for that.
        m_oldHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), -10, -10, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        m_owned = XGetSelectionOwner(m_display, m_clipboard) == m_window;
        XSync(m_display, False);
        if (m_owned) m_thread = std::thread([this] { Run(); });
    }
    ~TestClipboardOwner()
    {
        if (m_thread.joinable()) {
            (void)!write(m_stop[1], "x", 1);
            m_thread.join();
        }
        if (m_stop[0] >= 0) close(m_stop[0]);
        if (m_stop[1] >= 0) close(m_stop[1]);
        if (m_display) XCloseDisplay(m_display);
        if (m_oldHandler) XSetErrorHandler(m_oldHandler);
    }
    TestClipboardOwner(const TestClipboardOwner&) = delete;
    TestClipboardOwner& operator=(const TestClipboardOwner&) = delete;

    bool Owned() const { return m_owned; }
    int PiecesSent() const { return m_pieces.load(); }

private:
    void Run()
    {
        const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        const Atom targets = XInternAtom(m_display, "TARGETS", False);
        const Atom incr = XInternAtom(m_display, "INCR", False);
        Window requestor = 0;
        Atom property = 0;
        bool awaitingDelete = false;
        auto nextPiece = std::chrono::steady_clock::time_point::max();
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event{};
                XNextEvent(m_display, &event);
                if (event.type == SelectionRequest) {
                    const XSelectionRequestEvent& r = event.xselectionrequest;
                    XSelectionEvent notify{};
                    notify.type = SelectionNotify;
                    notify.requestor = r.requestor;
                    notify.selection = r.selection;
                    notify.target = r.target;
                    notify.property = r.property;
                    notify.time = r.time;
                    if (r.target == targets) {
                        const Atom list[] = {utf8};
                        XChangeProperty(m_display, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(list), 1);
                    } else if (r.target == utf8 && m_mode == Mode::Whole) {
                        XChangeProperty(m_display, r.requestor, r.property, utf8, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(m_text.data()),
                                        static_cast<int>(m_text.size()));
                    } else if (r.target == utf8) {
                        requestor = r.requestor;
                        property = r.property;
                        XSelectInput(m_display, requestor, PropertyChangeMask);
                        const long size = static_cast<long>(m_text.size());
                        XChangeProperty(m_display, requestor, property, incr, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(&size), 1);
                        awaitingDelete = true;
                    } else {
                        notify.property = None;
                    }
                    XSendEvent(m_display, r.requestor, True, NoEventMask, reinterpret_cast<XEvent*>(&notify));
                    XFlush(m_display);
                } else if (event.type == PropertyNotify && awaitingDelete && event.xproperty.window == requestor &&
                           event.xproperty.atom == property && event.xproperty.state == PropertyDelete) {
                    // The requestor took the last value: the next piece comes late.
                    awaitingDelete = false;
                    nextPiece = std::chrono::steady_clock::now() + m_interval;
                }
            }
            if (std::chrono::steady_clock::now() >= nextPiece) {
                const size_t at = static_cast<size_t>(m_pieces.load()) % m_text.size();
                XChangeProperty(m_display, requestor, property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(m_text.data() + at), 1);
                XFlush(m_display);
                ++m_pieces;
                awaitingDelete = true;
                nextPiece = std::chrono::steady_clock::time_point::max();
            }
            int wait = 100;
            if (nextPiece != std::chrono::steady_clock::time_point::max()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    nextPiece - std::chrono::steady_clock::now());
                wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 100)));
            }
            pollfd p[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            poll(p, 2, wait);
            if (p[1].revents != 0) return;
        }
    }

    std::string m_text;
    Mode m_mode;
    std::chrono::milliseconds m_interval;
    Display* m_display;
    Window m_window = 0;
    Atom m_clipboard = 0;
    bool m_owned = false;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_pieces{0};
    XErrorHandler m_oldHandler = nullptr;
    std::thread m_thread;
};

// Asks for CLIPBOARD as UTF8_STRING naming no property, as clients from
// before ICCCM 2.0 do; the text from the property named like the target,
// or nothing when refused or not answered within the limit.
inline std::optional<std::string> ConvertWithoutProperty(const std::string& displayName,
                                                         std::chrono::milliseconds limit)
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return std::nullopt;
    std::optional<std::string> text;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), utf8, None, window, CurrentTime);
    XFlush(display);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        XEvent event{};
        XNextEvent(display, &event);
        if (event.type != SelectionNotify) continue;
        if (event.xselection.property == utf8) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, window, utf8, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data) == Success &&
                data != nullptr) {
                text = std::string(reinterpret_cast<const char*>(data), count);
            }
            if (data) XFree(data);
        }
        break;
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}
