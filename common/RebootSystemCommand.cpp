#include "common/RebootSystemCommand.h"

#include "common/SystemCommand.h"

bool RebootSystemCommand::Execute() {
    if (m_force) {
        return RunSystemCommand({"reboot", "-f"}, true);
    }
    return RunSystemCommand({"reboot"}, true);
}
