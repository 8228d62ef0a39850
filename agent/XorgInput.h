#pragma once
// Input injection on the capture's display connection through XTEST.

#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "agent/IControlInput.h"

class XorgInput : public IControlInput {
public:
    static constexpr uint8_t kFirstSpareKeycode = 250;
    static constexpr uint8_t kLastSpareKeycode = 255;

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

    bool Init(IScreenInfo& screenInfo) override;
    bool MouseCommand(uint32_t kind, uint8_t pressed, uint16_t x, uint16_t y, uint8_t virtualDesk) override;
    bool KeyCommand(uint32_t keysym, uint32_t flags) override;
    bool KeyStroke(uint32_t keysym) override;

    Geometry GetGeometry() const;
    // The point a normalised position lands on; cut to 16 bits.
    static void Scale(const Geometry& g, uint16_t x, uint16_t y, bool virtualDesk, uint32_t& outX, uint32_t& outY);

private:
    void MouseMove(uint32_t x, uint32_t y);
    // Binds the keysym to the next spare keycode (the server has it when
    // this returns) and gives that keycode.
    KeyCode BindSpareKeycode(Display* display, KeySym keysym);
    // The spare keycode last bound to the keysym, or 0.
    KeyCode SpareKeycodeOf(KeySym keysym) const;
    void MouseMoveAndClick(bool pressed, unsigned button, uint32_t x, uint32_t y);

    std::atomic<Display*> m_display{nullptr};  // set on the main thread, used on the control thread
    uint8_t m_nextSpareKeycode = kFirstSpareKeycode;
    // What each spare keycode is bound to (control thread only), so that a
    // key bound at its press is released on the same keycode.
    std::array<KeySym, kLastSpareKeycode - kFirstSpareKeycode + 1> m_spareBindings{};
    mutable std::mutex m_geometryMutex;
    Geometry m_geometry;
    uint32_t m_lastX = 0;  // control thread only
    uint32_t m_lastY = 0;
    bool m_lastReset = false;  // Init asks the control thread to forget the last position
};
