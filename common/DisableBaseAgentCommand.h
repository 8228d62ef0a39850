#pragma once

#include "common/ICommand.h"

// Disables vlmdaemon's service (no stop; the running daemon is untouched).
class DisableBaseAgentCommand : public ICommand {
public:
    bool Execute() override;
    std::string ToString() const override { return "DisableBaseAgent Command"; }
};
