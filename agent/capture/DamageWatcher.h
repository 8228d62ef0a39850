#pragma once
// The parts of the screen that the X server reports as drawn to (the DAMAGE
// extension), so that the capture loop grabs and compares only those: a
// frame period without damage costs no grab at all. Drivers can miss
// damage, so a full grab and comparison still runs at least once a second.
// Without the extension every grab is a full one, as in the polling loop.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/encode/ImageTypes.h"

class DamageWatcher {
public:
    static constexpr int64_t kFullCompareNs = 1000000000;
    // Damage rectangles kept between two grabs; more are taken as the
    // whole screen, which a busy screen costs no more than polling.
    static constexpr size_t kMaxRects = 512;

    enum class GrabKind { Nothing, Areas, Whole };
    struct Plan {
        GrabKind kind = GrabKind::Whole;
        // Disjoint rectangles in tile units of the image (GrabKind::Areas).
        std::vector<Rect> areas;
    };

    DamageWatcher() = default;
    ~DamageWatcher();
    DamageWatcher(const DamageWatcher&) = delete;
    DamageWatcher& operator=(const DamageWatcher&) = delete;

    // Watches the root window from now on; false when the server has no
    // DAMAGE (every plan is then a full grab). A second call only forgets
    // the damage so far.
    bool Start(Display* display, Window root);
    bool Active() const { return m_damage != 0; }
    // Takes a damage event of this watcher; false for every other event.
    bool Handle(const XEvent& event);

    // What the next grab of an image at (x, y) of the screen, width x
    // height pixels, needs at time now (ns): nothing, the damaged tiles, or
    // the whole image. Uses the damage up. A Whole plan must be followed by
    // FullGrabDone.
    Plan NextGrab(int x, int y, uint32_t width, uint32_t height, int64_t now);
    // A full grab was taken at now: every damage before it is covered.
    void FullGrabDone(int64_t now);
    // When the next full comparison is due; 0 before the first full grab.
    int64_t FullDue() const { return m_fullDone ? m_lastFull + kFullCompareNs : 0; }

private:
    Display* m_display = nullptr;
    Damage m_damage = 0;
    int m_eventBase = 0;
    std::vector<Rect> m_rects;  // screen pixels, exclusive right and bottom
    bool m_overflow = false;
    bool m_fullDone = false;
    int64_t m_lastFull = 0;
};
