#include "daemon/RestartBaseAgentCommand.h"

#include "daemon/SystemCommand.h"

bool RestartBaseAgentCommand::Execute() {
    return RunSystemCommand({"systemctl", "--no-block", "restart", BaseAgentServiceUnit()}, true);
}
