#include "agent/capture/DamageWatcher.h"

#include <algorithm>

#include "agent/capture/ChangedTiles.h"
#include "common/Log.h"

namespace {

// Damage over more than this share of the image is grabbed whole: one
// grab of everything costs less than many of the pieces.
constexpr uint64_t kAreasShareDivisor = 2;

}  // namespace

DamageWatcher::~DamageWatcher()
{
    if (m_damage != 0) XDamageDestroy(m_display, m_damage);
}

bool DamageWatcher::Start(Display* display, Window root)
{
    m_rects.clear();
    m_overflow = false;
    if (m_damage != 0) return true;
    int errorBase = 0;
    if (!XDamageQueryExtension(display, &m_eventBase, &errorBase)) {
        LOG_INFO("The X server has no DAMAGE extension; the screen is compared every frame.");
        return false;
    }
    int major = 0;
    int minor = 0;
    if (!XDamageQueryVersion(display, &major, &minor)) return false;
    m_display = display;
    // Raw rectangles need no round trip to clear the damage after each grab.
    m_damage = XDamageCreate(display, root, XDamageReportRawRectangles);
    if (m_damage == 0) return false;
    LOG_INFO("Watching screen damage (DAMAGE {}.{}).", major, minor);
    return true;
}

bool DamageWatcher::Handle(const XEvent& event)
{
    if (m_damage == 0 || event.type != m_eventBase + XDamageNotify) return false;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (notify.damage != m_damage) return true;
    if (m_overflow) return true;
    if (m_rects.size() >= kMaxRects) {
        m_overflow = true;
        m_rects.clear();
        return true;
    }
    const XRectangle& a = notify.area;
    m_rects.push_back(Rect{a.x, a.y, a.x + static_cast<int32_t>(a.width), a.y + static_cast<int32_t>(a.height)});
    return true;
}

void DamageWatcher::FullGrabDone(int64_t now)
{
    m_rects.clear();
    m_overflow = false;
    m_fullDone = true;
    m_lastFull = now;
}

DamageWatcher::Plan DamageWatcher::NextGrab(int x, int y, uint32_t width, uint32_t height, int64_t now)
{
    Plan plan;
    if (m_damage == 0 || m_overflow || !m_fullDone || now - m_lastFull >= kFullCompareNs) return plan;

    const int32_t right = x + static_cast<int32_t>(width);
    const int32_t bottom = y + static_cast<int32_t>(height);
    for (const Rect& r : m_rects) {
        const int32_t l = std::max(r.left, x) - x;
        const int32_t t = std::max(r.top, y) - y;
        const int32_t rr = std::min(r.right, right) - x;
        const int32_t b = std::min(r.bottom, bottom) - y;
        if (l >= rr || t >= b) continue;
        AddChangedRect(plan.areas, Rect{l / kTileSize, t / kTileSize, (rr + kTileSize - 1) / kTileSize,
                                        (b + kTileSize - 1) / kTileSize});
    }
    m_rects.clear();
    if (plan.areas.empty()) {
        plan.kind = GrabKind::Nothing;
        return plan;
    }
    uint64_t tiles = 0;
    for (const Rect& a : plan.areas) tiles += static_cast<uint64_t>(a.Width()) * static_cast<uint64_t>(a.Height());
    const uint64_t imageTiles = ((uint64_t{width} + kTileSize - 1) / kTileSize) *
                                ((uint64_t{height} + kTileSize - 1) / kTileSize);
    if (tiles * kAreasShareDivisor > imageTiles) {
        plan.areas.clear();
        return plan;
    }
    plan.kind = GrabKind::Areas;
    return plan;
}
