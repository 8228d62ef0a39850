#pragma once
// An input device as the translators see it: pointer commands in
// coordinates normalised to 0..65535, key commands in X keysyms.

#include <cstdint>

class IScreenInfo;

// First argument of MouseCommand; the buttons are X pointer buttons.
enum MouseKind : uint32_t { kMouseMove = 0, kMouseLeft = 1, kMouseMiddle = 2, kMouseRight = 3, kWheelUp = 4, kWheelDown = 5 };

// Flags of KeyCommand.
inline constexpr uint32_t kKeyPress = 1;
inline constexpr uint32_t kKeyRelease = 2;

class IControlInput {
public:
    virtual ~IControlInput() = default;
    virtual bool Init(IScreenInfo& screenInfo) = 0;
    virtual bool MouseCommand(uint32_t kind, uint8_t pressed, uint16_t x, uint16_t y, uint8_t virtualDesk) = 0;
    virtual bool KeyCommand(uint32_t keysym, uint32_t flags) = 0;
    // Press and release of a keysym that need not be on the keyboard.
    virtual bool KeyStroke(uint32_t keysym) = 0;
};
