#pragma once

#include "common/ICommand.h"

// Enables and starts vlmdaemon's service.
class StartBaseAgentCommand : public ICommand {
public:
    bool Execute() override;
    std::string ToString() const override { return "StartBaseAgent Command"; }
};
