#include "agent/XorgInput.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <vector>

#include "agent/IScreenInfo.h"
#include "common/GeneralMessage.h"
#include "common/Log.h"

namespace {

constexpr uint32_t kNormalisedMax = 65535;

bool IsAlphanumeric(uint32_t keysym)
{
    const uint32_t upper = keysym & ~0x20u;
    return (keysym >= 0x30 && keysym <= 0x39) || (upper >= 0x41 && upper <= 0x5A);
}

}  // namespace

bool XorgInput::Init(IScreenInfo& screenInfo)
{
    Display* display = screenInfo.GetDisplay();
    if (display == nullptr) {
        LOG_ERROR("No display shipped while initializing XOrg Input.");
        return false;
    }
    const std::vector<MonitorRecord> records = screenInfo.GetMonitors();
    if (records.empty()) {
        LOG_ERROR("No primary monitor found");
        return false;
    }
    Geometry g;
    for (const MonitorRecord& r : records) {
        g.screenWidth = std::max(g.screenWidth, static_cast<uint32_t>(r.x) + r.width);
        g.screenHeight = std::max(g.screenHeight, static_cast<uint32_t>(r.y) + r.height);
    }
    auto primary = std::find_if(records.begin(), records.end(), [](const MonitorRecord& r) { return r.primary; });
    if (primary == records.end()) {
        // Without a primary output the first monitor in reading order stands
        // in for it, rather than ending the agent (the daemon would only
        // start it again).
        std::vector<MonitorListEntry> entries(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            entries[i].offsetX = records[i].x;
            entries[i].offsetY = records[i].y;
            entries[i].width = records[i].width;
            entries[i].height = records[i].height;
        }
        primary = records.begin() + static_cast<ptrdiff_t>(MonitorListOrder(entries).front());
        LOG_WARNING("No primary monitor found; using monitor {} at {},{} instead.", primary->outputName, primary->x,
                    primary->y);
    }
    g.primaryX = primary->x;
    g.primaryY = primary->y;
    g.primaryWidth = primary->width;
    g.primaryHeight = primary->height;
    {
        std::lock_guard lock(m_geometryMutex);
        m_display.store(display);
        m_geometry = g;
        m_lastReset = true;
    }
    return true;
}

XorgInput::Geometry XorgInput::GetGeometry() const
{
    std::lock_guard lock(m_geometryMutex);
    return m_geometry;
}

void XorgInput::Scale(const Geometry& g, uint16_t x, uint16_t y, bool virtualDesk, uint32_t& outX, uint32_t& outY)
{
    uint32_t sx;
    uint32_t sy;
    // 0 lands on the first pixel and 65535 on the last one, never on the
    // pixel past the edge (the neighbouring monitor's first).
    const auto span = [](uint32_t v, uint32_t extent) {
        return extent == 0 ? 0u : static_cast<uint32_t>(uint64_t{v} * (extent - 1) / kNormalisedMax);
    };
    if (virtualDesk) {
        sx = span(x, g.screenWidth);
        sy = span(y, g.screenHeight);
    } else {
        sx = span(x, g.primaryWidth) + static_cast<uint32_t>(g.primaryX);
        sy = span(y, g.primaryHeight) + static_cast<uint32_t>(g.primaryY);
    }
    outX = sx & 0xFFFF;
    outY = sy & 0xFFFF;
}

bool XorgInput::MouseCommand(uint32_t kind, uint8_t pressed, uint16_t x, uint16_t y, uint8_t virtualDesk)
{
    Geometry g;
    {
        std::lock_guard lock(m_geometryMutex);
        g = m_geometry;
        if (m_lastReset) {
            m_lastX = g.screenWidth;
            m_lastY = g.screenHeight;
            m_lastReset = false;
        }
    }
    uint32_t px = 0;
    uint32_t py = 0;
    Scale(g, x, y, virtualDesk != 0, px, py);
    if (kind == kMouseMove) {
        if (px != m_lastX || py != m_lastY) MouseMove(px, py);
        m_lastX = px;
        m_lastY = py;
        return true;
    }
    if (kind >= kMouseLeft && kind <= kWheelDown) {
        MouseMoveAndClick(pressed != 0, kind, px, py);
        return true;
    }
    LOG_ERROR("Unknown Xorg mouse command");
    return false;
}

void XorgInput::MouseMove(uint32_t x, uint32_t y)
{
    Display* const display = m_display.load();
    LOG_TRACE("Mouse move, X: {}  Y: {}", x, y);
    if (!XTestFakeMotionEvent(display, 0, static_cast<int>(x), static_cast<int>(y), CurrentTime)) {
        LOG_WARNING("Mouse movement not performed");
    }
    XFlush(display);
}

void XorgInput::MouseMoveAndClick(bool pressed, unsigned button, uint32_t x, uint32_t y)
{
    Display* const display = m_display.load();
    LOG_TRACE("Mouse move'n click, X: {}  Y: {}", x, y);
    MouseMove(x, y);
    if (pressed) {
        LOG_TRACE("Going to perform click down");
        if (!XTestFakeButtonEvent(display, button, True, CurrentTime)) LOG_WARNING("Click down not performed");
    } else {
        LOG_TRACE("Going to perform click up");
        if (!XTestFakeButtonEvent(display, button, False, CurrentTime)) LOG_WARNING("Click up not performed");
    }
    XFlush(display);
}

KeyCode XorgInput::BindSpareKeycode(Display* display, KeySym keysym)
{
    const KeyCode keycode = m_nextSpareKeycode;
    KeySym mapped = keysym;
    XChangeKeyboardMapping(display, keycode, 1, &mapped, 1);
    m_spareBindings[keycode - kFirstSpareKeycode] = keysym;
    m_nextSpareKeycode = keycode == kLastSpareKeycode ? kFirstSpareKeycode : static_cast<uint8_t>(keycode + 1);
    // The server must have the new binding before the key goes down.
    XSync(display, False);
    return keycode;
}

KeyCode XorgInput::SpareKeycodeOf(KeySym keysym) const
{
    for (size_t i = 0; i < m_spareBindings.size(); ++i) {
        if (m_spareBindings[i] == keysym) return static_cast<KeyCode>(kFirstSpareKeycode + i);
    }
    return 0;
}

bool XorgInput::KeyCommand(uint32_t keysym, uint32_t flags)
{
    Display* const display = m_display.load();
    const bool press = flags == kKeyPress || flags == (kKeyPress | kKeyRelease);
    const bool release = flags == kKeyRelease || flags == (kKeyPress | kKeyRelease);
    if (keysym == NoSymbol || (!press && !release)) return true;
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    // A keysym no key carries: the one it was bound to before, or a spare
    // keycode bound to it now. Keycode 0 is never sent.
    if (keycode == 0) keycode = SpareKeycodeOf(keysym);
    if (keycode == 0) {
        if (!press) return true;  // never pressed here: nothing to release
        keycode = BindSpareKeycode(display, keysym);
    }
    if (press) XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    if (release) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    XFlush(display);
    return true;
}

bool XorgInput::KeyStroke(uint32_t keysym)
{
    Display* const display = m_display.load();
    if (keysym == NoSymbol) return true;
    KeyCode keycode = 0;
    if (IsAlphanumeric(keysym)) keycode = XKeysymToKeycode(display, keysym);
    // A letter or digit that no key carries goes the same way as the rest.
    if (keycode == 0) keycode = BindSpareKeycode(display, keysym);
    XTestFakeKeyEvent(display, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    XFlush(display);
    return true;
}
