#include "daemon/StopBaseAgentCommand.h"

#include "daemon/SystemCommand.h"

bool StopBaseAgentCommand::Execute() {
    return RunSystemCommand({"systemctl", "--no-block", "stop", BaseAgentServiceUnit()}, true);
}
