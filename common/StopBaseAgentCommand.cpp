#include "common/StopBaseAgentCommand.h"

#include "common/SystemCommand.h"

bool StopBaseAgentCommand::Execute() {
    return RunSystemCommand({"systemctl", "--no-block", "stop", BaseAgentServiceUnit()}, true);
}
