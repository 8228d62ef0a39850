#include "daemon/DisableBaseAgentCommand.h"

#include "daemon/SystemCommand.h"

bool DisableBaseAgentCommand::Execute() {
    return RunSystemCommand({"systemctl", "disable", BaseAgentServiceUnit()}, true);
}
