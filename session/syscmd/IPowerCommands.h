#pragma once
// The computer's power commands as the viewer session sees them. The
// commands themselves live with the daemon, above this folder; the daemon
// hands its implementation in once at start-up, before any session runs.

class IPowerCommands {
public:
    virtual ~IPowerCommands() = default;
    // True when the command ran and ended with exit status 0.
    virtual bool Reboot(bool force) = 0;
    virtual bool ShutDown(bool force) = 0;
};

// Process-wide; not owned. Null (the default) makes every power command fail.
void SetPowerCommands(IPowerCommands* commands);
IPowerCommands* GetPowerCommands();
