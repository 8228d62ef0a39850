#pragma once

#include "common/ICommand.h"

// Stops vlmdaemon's service; queued only (--no-block), for the same reason
// as the restart.
class StopBaseAgentCommand : public ICommand {
public:
    bool Execute() override;
    std::string ToString() const override { return "StopBaseAgent Command"; }
};
