#include "agent/clipboard/Clipboard.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "agent/XErrors.h"
#include "common/GeneralMessage.h"
#include "common/Log.h"
#include "common/PipeChannel.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr long kMaxTargets = 0x2000;
constexpr int kTextFormat = 8;

struct XFreeDeleter {
    void operator()(unsigned char* p) const
    {
        if (p) XFree(p);
    }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// Takes this connection's events until match says stop, the deadline (the
// sooner of the step's and the read's), or a stop of the reader.
template <typename Match>
bool WaitForEvent(Display* display, const ClipboardReadLimits& limits, XEvent& event, Match match)
{
    const auto deadline =
        std::min(SteadyClock::now() + std::chrono::milliseconds(kClipboardTimeoutMs), limits.deadline);
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (match(event)) return true;
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) return false;
        // Rounded up: a wait never ends before its deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p[2] = {{ConnectionNumber(display), POLLIN, 0}, {limits.wakeFd, POLLIN, 0}};
        const nfds_t count = limits.wakeFd >= 0 ? 2 : 1;
        if (poll(p, count, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        if (count == 2 && p[1].revents != 0) return false;
    }
}

std::set<Atom> GetClipboardItemTypes(Display* display, Window window, const ClipboardReadLimits& limits)
{
    std::set<Atom> types;
    const Atom property = ConvertClipboardSelection("TARGETS", display, window, limits);
    if (property == 0) {
        LOG_ERROR("Could not convert selection to 'TARGETS'.");
        return types;
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, kMaxTargets, False, XA_ATOM, &type, &format, &count, &after,
                           &raw) == Success) {
        XData data(raw);
        if (type == XA_ATOM && format == 32) {
            const Atom* atoms = reinterpret_cast<const Atom*>(raw);
            types.insert(atoms, atoms + count);
        }
    }
    return types;
}

struct PropertyHead {
    Atom type = 0;
    unsigned long bytes = 0;
};

// The type and byte length of a property, read without its value.
bool ProbeProperty(Display* display, Window window, Atom property, PropertyHead& head)
{
    int format = 0;
    unsigned long count = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &head.type, &format, &count,
                           &head.bytes, &raw) != Success) {
        return false;
    }
    XData probe(raw);
    return true;
}

// Appends a property's bytes (format 8) to text and deletes it; false when
// the text would grow past the limit or the property is not text.
bool AppendProperty(Display* display, Window window, Atom property, std::string& text, bool& empty)
{
    PropertyHead head;
    if (!ProbeProperty(display, window, property, head)) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = head.bytes;
    unsigned char* raw = nullptr;
    if (static_cast<uint64_t>(text.size()) + after > MaxClipboardText()) {
        LOG_ERROR("Clipboard text of more than {} bytes refused.", MaxClipboardText());
        XDeleteProperty(display, window, property);
        return false;
    }
    raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType,
                           &type, &format, &count, &after, &raw) != Success) {
        return false;
    }
    XData data(raw);
    empty = count == 0;
    if (count == 0) return true;
    if (format != kTextFormat) return false;
    text.append(reinterpret_cast<const char*>(raw), count);
    return true;
}

std::string ReadIncremental(Display* display, Window window, Atom property, const ClipboardReadLimits& limits)
{
    // Deleting the INCR property asks the owner for the first piece; each
    // piece is a new value of the property, and an empty one ends it.
    std::string text;
    XDeleteProperty(display, window, property);
    XFlush(display);
    for (;;) {
        XEvent event{};
        const bool arrived = WaitForEvent(display, limits, event, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!arrived) {
            // Past the read's own deadline the caller says so.
            if (SteadyClock::now() < limits.deadline) LOG_ERROR("Clipboard owner stopped sending its text.");
            return {};
        }
        bool empty = false;
        if (!AppendProperty(display, window, property, text, empty)) return {};
        XFlush(display);
        if (empty) return text;
    }
}

std::string GetUtf8DataFromClipboard(Display* display, Window window, const ClipboardReadLimits& limits)
{
    const Atom property = ConvertClipboardSelection("UTF8_STRING", display, window, limits);
    if (property == 0) {
        LOG_ERROR("Error converting selection to UTF8.");
        return {};
    }
    PropertyHead head;
    if (!ProbeProperty(display, window, property, head)) return {};
    if (head.type == XInternAtom(display, "INCR", False)) return ReadIncremental(display, window, property, limits);
    std::string text;
    bool empty = false;
    if (!AppendProperty(display, window, property, text, empty)) return {};
    return text;
}

}  // namespace

size_t MaxClipboardText()
{
    return Ipc::kMaxPipeMessageSize - GeneralMessage::kTypeSize - ClipboardRecord::kHeadSize;
}

Atom ConvertClipboardSelection(const char* target, Display* display, Window window,
                               const ClipboardReadLimits& limits)
{
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom targetAtom = XInternAtom(display, target, False);
    const Atom property = XInternAtom(display, "ANY", False);
    XConvertSelection(display, clipboard, targetAtom, property, window, CurrentTime);
    XFlush(display);
    XEvent event{};
    if (!WaitForEvent(display, limits, event, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window;
        })) {
        LOG_WARNING("Clipboard owner did not answer in time.");
        return 0;
    }
    return event.xselection.property == None ? 0 : property;
}

std::string GetClipboardData(const ClipboardReadLimits& limits)
{
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
        LOG_ERROR("Could not connect to X display.");
        return {};
    }
    InstallErrorHandlers(display.get());
    WindowHandle window = CreateClipboardWindow(display.get());
    XSelectInput(display.get(), window.Get(), PropertyChangeMask);
    const std::set<Atom> types = GetClipboardItemTypes(display.get(), window.Get(), limits);
    if (types.empty()) {
        LOG_WARNING("No types to convert to.");
        return {};
    }
    if (types.count(XInternAtom(display.get(), "UTF8_STRING", False)) == 0) {
        LOG_WARNING("UTF8 conversion not possible.");
        return {};
    }
    std::string text = GetUtf8DataFromClipboard(display.get(), window.Get(), limits);
    if (SteadyClock::now() >= limits.deadline) {
        LOG_ERROR("Clipboard read took longer than {} ms; no text sent.", kClipboardReadLimitMs);
        return {};
    }
    return text;
}

ClipboardOwner::ClipboardOwner(std::string text) : m_text(std::move(text)) {}

ClipboardOwner::~ClipboardOwner()
{
    Stop();
    if (m_thread.joinable()) m_thread.join();
    // The text was the viewer's; it does not stay in memory.
    std::fill(m_text.begin(), m_text.end(), '\0');
}

bool ClipboardOwner::Start()
{
    m_display.reset(XOpenDisplay(nullptr));
    if (!m_display) {
        LOG_ERROR("Could not connect to X display.");
        return false;
    }
    InstallErrorHandlers(m_display.get());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    m_wakeRead.Reset(fds[0]);
    m_wakeWrite.Reset(fds[1]);
    // Ownership is taken here, on the caller's thread and in the order of
    // the viewer's texts, so that the newest text always ends up owning.
    Display* display = m_display.get();
    m_window = std::make_unique<WindowHandle>(display, NewClipboardWindow(display));
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    XSetSelectionOwner(display, clipboard, m_window->Get(), CurrentTime);
    if (XGetSelectionOwner(display, clipboard) != m_window->Get()) {
        LOG_ERROR("Could not take the clipboard.");
        m_window.reset();
        return false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void ClipboardOwner::Stop()
{
    if (m_wakeWrite.Valid()) {
        const char byte = 1;
        (void)!write(m_wakeWrite.Get(), &byte, 1);
    }
}

void ClipboardOwner::Run()
{
    Display* display = m_display.get();
    try {
        const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
        const Atom targets = XInternAtom(display, "TARGETS", False);
        bool done = false;
        while (!done) {
            while (!done && XPending(display) > 0) {
                XEvent event{};
                XNextEvent(display, &event);
                if (event.type == SelectionClear) {
                    LOG_WARNING("Lost selection ownership.");
                    done = true;
                } else if (event.type == SelectionRequest) {
                    const XSelectionRequestEvent& request = event.xselectionrequest;
                    XSelectionEvent notify{};
                    notify.type = SelectionNotify;
                    notify.display = display;
                    notify.requestor = request.requestor;
                    notify.selection = request.selection;
                    notify.target = request.target;
                    // Requestors from before ICCCM 2.0 name no property:
                    // the answer goes into the one named like the target.
                    const Atom property = request.property != None ? request.property : request.target;
                    notify.property = property;
                    notify.time = request.time;
                    if (request.target == XA_STRING || request.target == utf8) {
                        LOG_DEBUG("Sending UTF8/STRING text.");
                        XChangeProperty(display, request.requestor, property, request.target, kTextFormat,
                                        PropModeReplace, reinterpret_cast<const unsigned char*>(m_text.data()),
                                        static_cast<int>(m_text.size()));
                    } else if (request.target == targets) {
                        LOG_DEBUG("Sending 'targets' (UTF8 & STRING).");
                        const Atom list[] = {utf8, XA_STRING};
                        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(list), 2);
                    } else {
                        notify.property = None;
                    }
                    XSendEvent(display, request.requestor, True, NoEventMask, reinterpret_cast<XEvent*>(&notify));
                    XFlush(display);
                }
            }
            if (done) break;
            pollfd p[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_wakeRead.Get(), POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[1].revents != 0) break;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Caught exception: {}", e.what());
    }
    // The window goes, and with it the ownership.
    m_window.reset();
    XSync(display, False);
    m_finished.store(true);
}
