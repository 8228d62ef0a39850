#pragma once
// IControlInput that records every call as a line of text.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "agent/input/IControlInput.h"

class FakeControlInput : public IControlInput {
public:
    bool Init(IScreenInfo&) override { return true; }
    bool MouseCommand(uint32_t kind, uint8_t pressed, uint16_t x, uint16_t y, uint8_t virtualDesk) override
    {
        calls.push_back(fmt::format("mouse {} {} {},{}{}", kind, pressed, x, y, virtualDesk ? " desk" : ""));
        return true;
    }
    bool KeyCommand(uint32_t keysym, uint32_t flags) override
    {
        calls.push_back(fmt::format("key {:#x} {}", keysym, flags));
        return true;
    }
    bool KeyStroke(uint32_t keysym) override
    {
        calls.push_back(fmt::format("stroke {:#x}", keysym));
        return true;
    }
    std::vector<std::string> calls;
};
