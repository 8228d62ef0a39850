#pragma once

#include "common/ICommand.h"

// Restarts vlmdaemon's service. The job is only queued (--no-block): the
// daemon runs this itself, and waiting for the restart would wait for its
// own stop, which waits for this command.
class RestartBaseAgentCommand : public ICommand {
public:
    bool Execute() override;
    std::string ToString() const override { return "RestartBaseAgent Command"; }
};
