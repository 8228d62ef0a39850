#include "agent/input/MouseTranslator.h"

#include <utility>
#include <vector>

#include "agent/input/IControlInput.h"
#include "common/Log.h"

namespace {

const char* UpDown(bool pressed) { return pressed ? "down" : "up"; }

}  // namespace

void MouseTranslator::GetXMouseSym(uint32_t flags, uint32_t value, uint32_t data)
{
    if (flags & kMove) {
        m_position = value;
        m_virtualDesk = (flags & kVirtualDesk) != 0;
    }
    std::vector<std::pair<uint32_t, bool>> actions;
    if (flags & kMove) {
        actions.emplace_back(kMouseMove, false);
        LOG_TRACE("Mousemove");
    }
    if (flags & (kLeftDown | kLeftUp)) {
        const bool pressed = (flags & kLeftDown) != 0;
        actions.emplace_back(kMouseLeft, pressed);
        LOG_TRACE("Mouseclick: left button {}", UpDown(pressed));
    }
    if (flags & (kMiddleDown | kMiddleUp)) {
        const bool pressed = (flags & kMiddleDown) != 0;
        actions.emplace_back(kMouseMiddle, pressed);
        LOG_TRACE("Mouseclick: middle button {}", UpDown(pressed));
    }
    if (flags & (kRightDown | kRightUp)) {
        const bool pressed = (flags & kRightDown) != 0;
        actions.emplace_back(kMouseRight, pressed);
        LOG_TRACE("Mouseclick: right button {}", UpDown(pressed));
    }
    if ((flags & kWheel) && data != 0) {
        const uint32_t kind = static_cast<int32_t>(data) >= 0 ? kWheelUp : kWheelDown;
        actions.emplace_back(kind, true);
        actions.emplace_back(kind, false);
        LOG_TRACE("Mousewheel {}", kind == kWheelUp ? "up" : "down");
    }
    for (const auto& [kind, pressed] : actions) {
        m_input.MouseCommand(kind, pressed ? 1 : 0, static_cast<uint16_t>(m_position & 0xFFFF),
                             static_cast<uint16_t>(m_position >> 16), m_virtualDesk ? 1 : 0);
    }
}
