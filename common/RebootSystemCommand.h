#pragma once

#include "common/ICommand.h"

// Reboots the computer, forced when asked. May not return.
class RebootSystemCommand : public ICommand {
public:
    RebootSystemCommand() = default;
    // Only the low byte counts: non-zero means force.
    explicit RebootSystemCommand(int force) : m_force((force & 0xff) != 0) {}

    bool Execute() override;
    std::string ToString() const override { return "RebootSystem Command"; }

private:
    bool m_force = false;
};
