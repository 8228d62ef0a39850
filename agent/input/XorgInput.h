#pragma once
// Input injection on the capture's display connection through XTEST.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "agent/input/IControlInput.h"
#include "agent/input/KeyboardMap.h"

class XorgInput : public IControlInput {
public:
    // Where the pointer commands land: Init writes it on the main thread
    // while the control thread reads it, so it moves as one piece.
    struct Geometry {
        uint32_t screenWidth = 0;
        uint32_t screenHeight = 0;
        int primaryX = 0;
        int primaryY = 0;
        uint32_t primaryWidth = 0;
        uint32_t primaryHeight = 0;
    };

    XorgInput() = default;
    XorgInput(const XorgInput&) = delete;
    XorgInput& operator=(const XorgInput&) = delete;

    bool Init(IScreenInfo& screenInfo) override;
    bool MouseCommand(uint32_t kind, uint8_t pressed, uint16_t x, uint16_t y, uint8_t virtualDesk) override;
    bool KeyCommand(uint32_t keysym, uint32_t flags) override;
    bool KeyStroke(uint32_t keysym) override;

    // Releases the keys still down and gives every keycode the agent bound
    // its empty mapping back; once the control thread has ended.
    void UndoBindings();

    Geometry GetGeometry() const;
    // The point a normalised position lands on; cut to 16 bits.
    static void Scale(const Geometry& g, uint16_t x, uint16_t y, bool virtualDesk, uint32_t& outX, uint32_t& outY);

private:
    void MouseMove(uint32_t x, uint32_t y);
    // Reads the server's keymap when it is not known or has changed.
    void RefreshKeymap(Display* display, bool always = false);
    // A spare keycode carrying the keysym, bound now when none does (the
    // server has it when this returns); 0, logged, when none is free.
    unsigned SpareKeycodeFor(Display* display, KeySym keysym);
    void MouseMoveAndClick(bool pressed, unsigned button, uint32_t x, uint32_t y);

    std::atomic<Display*> m_display{nullptr};  // set on the main thread, used on the control thread
    std::atomic<IScreenInfo*> m_screenInfo{nullptr};
    // Control thread only (and UndoBindings after it).
    KeyboardMap m_keymap;
    uint32_t m_keymapChanges = 0;  // the screen info's count at the last read
    // Keys pressed and not yet released, by keysym: each is released on the
    // keycode it went down on, whatever happened to the keymap meanwhile.
    std::unordered_map<KeySym, unsigned> m_held;
    mutable std::mutex m_geometryMutex;
    Geometry m_geometry;
    uint32_t m_lastX = 0;  // control thread only
    uint32_t m_lastY = 0;
    bool m_lastReset = false;  // Init asks the control thread to forget the last position
};
