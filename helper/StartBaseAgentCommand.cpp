#include "helper/StartBaseAgentCommand.h"

#include "common/SystemCommand.h"

bool StartBaseAgentCommand::Execute()
{
    return RunSystemCommand({"systemctl", "enable", BaseAgentServiceUnit()}, true) &&
           RunSystemCommand({"systemctl", "start", BaseAgentServiceUnit()}, true);
}
