#include "agent/input/KeyboardTranslator.h"

#include "agent/input/IControlInput.h"
#include "agent/input/KeysymTables.h"
#include "common/Log.h"

void KeyboardTranslator::Send(uint32_t flags, uint32_t value, uint32_t data)
{
    if (value < kLowestKeyCode || value > kHighestKeyCode) {
        LOG_WARNING("Unexpected keyboard code {}", value);
        return;
    }
    LOG_DEBUG("Keyboard control executed: Cmd: {}, Value: {}, dwData: {}", flags, value, data);
    const uint32_t keysym = VirtualKeyToKeysym(value);
    if (keysym == 0) {
        LOG_WARNING("Virtual key {} has no keysym here; not typed.", value);
        return;
    }
    m_input.KeyCommand(keysym, (flags & kKeyUp) ? kKeyRelease : kKeyPress);
}

void KeyboardTranslator::SendEx(uint32_t flags, uint32_t value, uint32_t data)
{
    LOG_DEBUG("Keyboard Ex control executed: Cmd: {}, Value: {}, dwData: {}", flags, value, data);
}

void KeyboardTranslator::SendEx2(uint32_t flags, uint32_t value, uint32_t data)
{
    LOG_DEBUG("Keyboard Ex2 control executed: Cmd: {}, Value: {}, dwData: {}", flags, value, data);
    if (!(flags & kUnicode)) return;
    if (!(flags & kKeyUp)) {
        if (m_pending.size() < kMaxPendingKeysyms) m_pending.push_back(UnicodeToXSymbol(data));
        return;
    }
    if (m_pending.empty()) return;
    const uint32_t keysym = m_pending.front();
    m_pending.pop_front();
    m_input.KeyStroke(keysym);
}
