#include "common/Log.h"
#include "daemon/Registration.h"
#include "daemon/RunModes.h"

int RunInInstallMode(const cxxopts::ParseResult& options, const std::string& configDir) {
    LOG_INFO("Application mode: Installer");
    RegistrationRequest request;
    request.configDir = configDir;
    request.useLocalEnv = options.count("local") > 0;
    request.startControlUrl = options["start-ctrl"].as<std::string>();
    request.installType = options["install"].as<std::string>();
    request.caFile = options["certfile"].as<std::string>();
    if (options.count("name")) {
        request.computerName = options["name"].as<std::string>();
        LOG_INFO("Using computer name: {}", request.computerName);
    }
    request.pin = options["pin"].as<std::string>();
    request.userHasAdminPrivileges = options.count("userNoAdmin") == 0;
    return RegisterToComServer(request) ? kExitOk : kExitFailure;
}
