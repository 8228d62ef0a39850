#include "daemon/PowerCommands.h"

#include "daemon/RebootSystemCommand.h"
#include "daemon/ShutDownSystemCommand.h"

bool PowerCommands::Reboot(bool force) {
    return RebootSystemCommand(force ? 1 : 0).Execute();
}

bool PowerCommands::ShutDown(bool force) {
    return ShutDownSystemCommand(force ? 1 : 0).Execute();
}
