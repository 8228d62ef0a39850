#pragma once
// The common step of the system commands: run one program without a shell
// and judge it by its exit status (systemctl and the power tools print
// nothing on success, so their output says nothing).

#include <string>
#include <vector>

// systemd unit of vlmdaemon.
inline constexpr const char kBaseAgentServiceName[] = "vlm_ferrow_daemon";

// Runs argv; logs "Executing: ..." first when `announce` is set. True when
// the program ran and exited with status 0.
bool RunSystemCommand(const std::vector<std::string>& argv, bool announce);

// The service unit's file name, "<service>.service".
std::string BaseAgentServiceUnit();
