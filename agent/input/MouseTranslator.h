#pragma once
// Turns the viewer's mouse records (Windows mouse-event flags, positions
// normalised to 0..65535) into pointer commands.

#include <cstdint>

class IControlInput;

class MouseTranslator {
public:
    static constexpr uint32_t kMove = 0x0001;
    static constexpr uint32_t kLeftDown = 0x0002;
    static constexpr uint32_t kLeftUp = 0x0004;
    static constexpr uint32_t kRightDown = 0x0008;
    static constexpr uint32_t kRightUp = 0x0010;
    static constexpr uint32_t kMiddleDown = 0x0020;
    static constexpr uint32_t kMiddleUp = 0x0040;
    static constexpr uint32_t kWheel = 0x0800;
    static constexpr uint32_t kVirtualDesk = 0x4000;

    explicit MouseTranslator(IControlInput& input) : m_input(input) {}

    void GetXMouseSym(uint32_t flags, uint32_t value, uint32_t data);

private:
    IControlInput& m_input;
    uint32_t m_position = 0;  // x in the low 16 bits, y in the high ones
    bool m_virtualDesk = false;
};
