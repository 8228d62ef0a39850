#include "daemon/ShutDownSystemCommand.h"

#include "daemon/SystemCommand.h"

bool ShutDownSystemCommand::Execute() {
    if (m_force) {
        return RunSystemCommand({"systemctl", "-f", "-f", "poweroff"}, false);
    }
    return RunSystemCommand({"shutdown", "-h", "now"}, false);
}
