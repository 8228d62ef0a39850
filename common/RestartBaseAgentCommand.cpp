#include "common/RestartBaseAgentCommand.h"

#include "common/SystemCommand.h"

bool RestartBaseAgentCommand::Execute() {
    return RunSystemCommand({"systemctl", "--no-block", "restart", BaseAgentServiceUnit()}, true);
}
