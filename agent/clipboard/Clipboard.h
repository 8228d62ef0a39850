#pragma once
// The X clipboard, each use on a connection of its own so that a slow or
// silent clipboard owner never holds up the capture's connection.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "agent/XHandles.h"
#include "common/UniqueFd.h"

// Every wait for another client's answer ends after this; a conversion that
// times out counts as refused.
inline constexpr int kClipboardTimeoutMs = 2000;
// A whole read, however its owner hands the text over, ends after this and
// counts as refused: an owner trickling pieces cannot hold the reader.
inline constexpr int kClipboardReadLimitMs = 5000;

// When a clipboard read must give up: its overall deadline, and a descriptor
// that becomes readable when the reader is stopped (-1: none).
struct ClipboardReadLimits {
    std::chrono::steady_clock::time_point deadline;
    int wakeFd = -1;

    static ClipboardReadLimits Default(int wakeFd = -1)
    {
        return {std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipboardReadLimitMs), wakeFd};
    }
};
// The largest text that fits a Clipboard message on the command channel.
size_t MaxClipboardText();

// Asks CLIPBOARD's owner to convert to target into a property of window;
// the property atom, or 0 when refused, without owner or timed out.
Atom ConvertClipboardSelection(const char* target, Display* display, Window window,
                               const ClipboardReadLimits& limits = ClipboardReadLimits::Default());

// The clipboard's UTF-8 text, read whole also when its owner hands it over
// in pieces (INCR); empty when there is none, on any failure and when the
// text would not fit a Clipboard message (each logged), and when the limits
// end the read.
std::string GetClipboardData(const ClipboardReadLimits& limits = ClipboardReadLimits::Default());

// Serves one text as the owner of CLIPBOARD on a thread and connection of
// its own, to every program that pastes it, until another owner takes over
// or Stop.
class ClipboardOwner {
public:
    explicit ClipboardOwner(std::string text);
    ~ClipboardOwner();  // stops and joins
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Starts the thread; false when the display or the wake-up pipe cannot be had.
    bool Start();
    void Stop();
    bool Finished() const { return m_finished.load(); }

private:
    void Run();

    std::string m_text;
    DisplayHandle m_display;
    std::unique_ptr<WindowHandle> m_window;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};
