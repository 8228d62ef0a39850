#include "common/SystemCommand.h"

#include <fmt/format.h>

#include "common/CommandRunner.h"
#include "common/Log.h"

std::string BaseAgentServiceUnit() {
    return fmt::format("{}.service", kBaseAgentServiceName);
}

bool RunSystemCommand(const std::vector<std::string>& argv, bool announce) {
    const std::string line = fmt::format("{}", fmt::join(argv, " "));
    if (announce) {
        LOG_INFO("Executing: {}", line);
    }
    const CommandResult result = RunCommand(argv);
    if (!result.started) {
        LOG_ERROR("Could not start command: {}", line);
        return false;
    }
    if (!result.exited) {
        LOG_WARNING("Command ended by signal {}: {}", result.signal, line);
        return false;
    }
    if (result.exitStatus != 0) {
        LOG_WARNING("Command failed with exit status {}: {}", result.exitStatus, line);
        return false;
    }
    LOG_INFO("Command executed successfully");
    return true;
}
