#include "common/ShutDownSystemCommand.h"

#include "common/SystemCommand.h"

bool ShutDownSystemCommand::Execute() {
    if (m_force) {
        return RunSystemCommand({"systemctl", "-f", "-f", "poweroff"}, false);
    }
    return RunSystemCommand({"shutdown", "-h", "now"}, false);
}
