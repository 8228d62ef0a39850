#pragma once

#include "common/ICommand.h"

// Powers the computer off, forced when asked. May not return.
class ShutDownSystemCommand : public ICommand {
public:
    ShutDownSystemCommand() = default;
    // Only the low byte counts: non-zero means force.
    explicit ShutDownSystemCommand(int force) : m_force((force & 0xff) != 0) {}

    bool Execute() override;
    std::string ToString() const override { return "ShutDownSystem Command"; }

private:
    bool m_force = false;
};
