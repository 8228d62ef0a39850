#pragma once
// The daemon's power commands handed to the viewer sessions.

#include "session/syscmd/IPowerCommands.h"

class PowerCommands : public IPowerCommands {
public:
    bool Reboot(bool force) override;
    bool ShutDown(bool force) override;
};
