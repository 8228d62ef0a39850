#include "daemon/PowerCommands.h"

#include "common/RebootSystemCommand.h"
#include "common/ShutDownSystemCommand.h"

bool PowerCommands::Reboot(bool force) {
    return RebootSystemCommand(force ? 1 : 0).Execute();
}

bool PowerCommands::ShutDown(bool force) {
    return ShutDownSystemCommand(force ? 1 : 0).Execute();
}
