#include <iostream>
#include <mutex>

#include "common/CLogger.h"
#include "common/IStoppable.h"
#include "common/LevelNameTable.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "common/StopForwarder.h"
#include "config/ConfigManager.h"
#include "daemon/DaemonApp.h"
#include "daemon/PowerCommands.h"
#include "daemon/RunModes.h"

namespace {

// Bandwidth option in KiB per second.
constexpr uint32_t kBytesPerKilobyte = 1024;

}  // namespace

int RunInNormalMode(const cxxopts::ParseResult& options, const std::string& configDir) {
    const bool daemonMode = options.count("daemon") > 0;
    ConfigManager& manager = ConfigManager::GetInstance();
    if (!manager.Load(configDir)) {
        LOG_ERROR("Exiting daemon application: some of the necessary files not found");
        return kExitConfigNotLoaded;
    }
    ConfigData& config = manager.GetConfig();

    if (options.count("loglevel") == 0 && !config.logLevel.empty()) {
        LOG_INFO("Log set in config file. Updating to {}", config.logLevel);
        int level = 0;
        if (LevelFromName(config.logLevel, level)) {
            CLogger::Instance().SetLevel(level);
        } else {
            std::cerr << "Unknown log level, using current log level" << CLogger::Instance().GetLevelName()
                      << std::endl;
        }
    }
    if (options.count("maxbw") > 0) {
        // Unsigned 32-bit arithmetic, as the option is documented.
        config.maxBandwidth = options["maxbw"].as<uint32_t>() * kBytesPerKilobyte;
    }

    // The viewer sessions reboot and shut down through the daemon's commands.
    static PowerCommands powerCommands;
    SetPowerCommands(&powerCommands);

    DaemonApp app(options.count("force-gateway") > 0);
    bool started = false;
    {
        StopAttachment attachment(&app);
        started = app.Start(daemonMode);
    }
    return started ? kExitOk : kExitFailure;
}
