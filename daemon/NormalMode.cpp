#include <iostream>
#include <mutex>

#include "common/CLogger.h"
#include "common/IStoppable.h"
#include "common/LevelNameTable.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "config/ConfigManager.h"
#include "daemon/DaemonApp.h"
#include "daemon/PowerCommands.h"
#include "daemon/RunModes.h"

namespace {

// The signal registry keeps its objects for the life of the process, but the
// application lives only as long as this mode: SIGTERM reaches it through
// this forwarder, which forgets it before it is destroyed.
class StopForwarder : public IStoppable {
public:
    void Attach(IStoppable* target) {
        std::lock_guard lock(m_mutex);
        m_target = target;
    }
    void Stop() override {
        std::lock_guard lock(m_mutex);
        if (m_target) m_target->Stop();
    }

private:
    std::mutex m_mutex;
    IStoppable* m_target = nullptr;
};

StopForwarder& Forwarder() {
    static StopForwarder forwarder;
    static std::once_flag registered;
    std::call_once(registered, [] { AddStoppable(&forwarder); });
    return forwarder;
}

// Detaches the application from SIGTERM on every way out of the mode.
struct Attachment {
    explicit Attachment(IStoppable* target) { Forwarder().Attach(target); }
    ~Attachment() { Forwarder().Attach(nullptr); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
};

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
        Attachment attachment(&app);
        started = app.Start(daemonMode);
    }
    return started ? kExitOk : kExitFailure;
}
