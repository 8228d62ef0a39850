#include "agent/input/XorgInput.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <span>
#include <vector>

#include "agent/capture/IScreenInfo.h"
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
        m_screenInfo.store(&screenInfo);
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

void XorgInput::RefreshKeymap(Display* display, bool always)
{
    IScreenInfo* info = m_screenInfo.load();
    const uint32_t changes = info ? info->KeyboardMappingChanges() : 0;
    if (!always && m_keymap.Loaded() && changes == m_keymapChanges) return;
    m_keymapChanges = changes;
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    int perCode = 0;
    KeySym* keysyms = last >= first ? XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1,
                                                          &perCode)
                                    : nullptr;
    if (keysyms == nullptr) return;
    const size_t count = static_cast<size_t>(last - first + 1) * static_cast<size_t>(std::max(perCode, 0));
    m_keymap.Load(static_cast<unsigned>(first), perCode, std::span<const KeySym>(keysyms, count));
    XFree(keysyms);
}

unsigned XorgInput::SpareKeycodeFor(Display* display, KeySym keysym)
{
    if (const unsigned bound = m_keymap.BoundTo(keysym)) {
        m_keymap.Used(bound);
        return bound;
    }
    // Another client may have given a spare keycode symbols since the last
    // notification came through; those are never touched.
    RefreshKeymap(display, true);
    const unsigned code = m_keymap.NextSpare();
    if (code == 0) {
        LOG_WARNING("No free keycode for keysym {:#x}; not typed.", keysym);
        return 0;
    }
    // A rebinding: the events that used the old binding reach the server first.
    if (m_keymap.IsBound(code)) XSync(display, False);
    KeySym row[KeyboardMap::kBoundLevels] = {keysym, keysym};
    XChangeKeyboardMapping(display, static_cast<int>(code), KeyboardMap::kBoundLevels, row, 1);
    m_keymap.Bind(code, keysym);
    // The server must have the new binding before the key goes down.
    XSync(display, False);
    return code;
}

bool XorgInput::KeyCommand(uint32_t keysym, uint32_t flags)
{
    Display* const display = m_display.load();
    const bool press = flags == kKeyPress || flags == (kKeyPress | kKeyRelease);
    const bool release = flags == kKeyRelease || flags == (kKeyPress | kKeyRelease);
    if (keysym == NoSymbol || (!press && !release)) return true;
    RefreshKeymap(display);
    if (press) {
        unsigned code = 0;
        if (auto held = m_held.find(keysym); held != m_held.end()) {
            code = held->second;  // a repeat: the key it went down on
        } else {
            code = m_keymap.Find(keysym).code;
            if (code == 0) code = SpareKeycodeFor(display, keysym);
        }
        if (code == 0) return true;
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        m_held[keysym] = code;
        m_keymap.SetDown(code, true);
    }
    if (release) {
        unsigned code = 0;
        if (auto held = m_held.find(keysym); held != m_held.end()) {
            code = held->second;
            m_held.erase(held);
            m_keymap.SetDown(code, false);
        } else {
            code = m_keymap.Find(keysym).code;
            if (code == 0) code = m_keymap.BoundTo(keysym);
        }
        if (code == 0) return true;  // never pressed here: nothing to release
        XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    XFlush(display);
    return true;
}

bool XorgInput::KeyStroke(uint32_t keysym)
{
    Display* const display = m_display.load();
    if (keysym == NoSymbol) return true;
    RefreshKeymap(display);
    KeyboardMap::Key key;
    if (IsAlphanumeric(keysym)) key = m_keymap.Find(keysym);
    // A capital on its letter's second level goes with Shift.
    unsigned shift = 0;
    if (key.code != 0 && key.shift) {
        shift = m_keymap.Find(XK_Shift_L).code;
        if (shift == 0) key = {};
    }
    // Anything else, or a letter or digit that no key carries, through a spare keycode.
    if (key.code == 0) key.code = SpareKeycodeFor(display, keysym);
    if (key.code == 0) return true;
    if (shift != 0) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, key.code, True, CurrentTime);
    XTestFakeKeyEvent(display, key.code, False, CurrentTime);
    if (shift != 0) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XFlush(display);
    return true;
}

void XorgInput::UndoBindings()
{
    Display* const display = m_display.load();
    if (display == nullptr) return;
    for (const auto& [keysym, code] : m_held) {
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        m_keymap.SetDown(code, false);
    }
    m_held.clear();
    if (m_keymap.Bindings().empty()) {
        XFlush(display);
        return;
    }
    // Only keycodes that still carry the agent's keysym: one that another
    // client has changed since is no longer the agent's to reset.
    RefreshKeymap(display, true);
    const std::vector<unsigned> codes = m_keymap.Bindings();
    for (const unsigned code : codes) {
        KeySym none[KeyboardMap::kBoundLevels] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, static_cast<int>(code), KeyboardMap::kBoundLevels, none, 1);
    }
    m_keymap.ForgetBindings();
    XSync(display, False);
    LOG_INFO("Gave {} bound keycodes their empty mapping back.", codes.size());
}
