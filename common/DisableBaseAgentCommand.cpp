#include "common/DisableBaseAgentCommand.h"

#include "common/SystemCommand.h"

bool DisableBaseAgentCommand::Execute() {
    return RunSystemCommand({"systemctl", "disable", BaseAgentServiceUnit()}, true);
}
