#pragma once
// Turns the viewer's key records into key commands: virtual keys as single
// presses or releases, Unicode characters as strokes typed on key up.

#include <cstdint>
#include <cstddef>
#include <deque>

class IControlInput;

class KeyboardTranslator {
public:
    static constexpr uint32_t kKeyUp = 0x0002;
    static constexpr uint32_t kUnicode = 0x0004;
    static constexpr uint32_t kLowestKeyCode = 8;
    static constexpr uint32_t kHighestKeyCode = 65534;
    static constexpr size_t kMaxPendingKeysyms = 10;

    explicit KeyboardTranslator(IControlInput& input) : m_input(input) {}

    void Send(uint32_t flags, uint32_t value, uint32_t data);
    void SendEx(uint32_t flags, uint32_t value, uint32_t data);
    void SendEx2(uint32_t flags, uint32_t value, uint32_t data);

    size_t PendingCount() const { return m_pending.size(); }

private:
    IControlInput& m_input;
    std::deque<uint32_t> m_pending;
};
