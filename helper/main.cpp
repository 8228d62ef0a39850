// Entry point of vlmhelper: command line, logger and configuration, then one
// of unregistration, a local upgrade, the update-check service (daemon
// mode) or the interactive menu.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/CLogger.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "common/StopForwarder.h"
#include "common/SystemInfo.h"
#include "common/Version.h"
#include "comserver/ComServerFactory.h"
#include "config/ConfigManager.h"
#include "helper/ApplyUpdateCommand.h"
#include "helper/CommandFactory.h"
#include "helper/DaemonCom.h"
#include "helper/HelperCommandLine.h"
#include "helper/Unregister.h"
#include "helper/UpdateCheck.h"

namespace {

constexpr unsigned kLogFileOnly = 2;
// Pauses between attempts to open the daemon's channel at start.
constexpr std::chrono::milliseconds kFirstDaemonRetry{500};
constexpr std::chrono::milliseconds kLastDaemonRetry{30000};
constexpr unsigned kLogConsoleAndFile = 3;
constexpr const char kMenu[] =
    "Write q to quit\n\t's' - start update checker\n\t'c' - cancel update checker\n\t'p' - perform one update "
    "check\n\t'q' - quit";

std::string CurrentDirectory()
{
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string() : cwd;
}

std::string ModuleName(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr) {
        return {};
    }
    return std::filesystem::path(argv[0]).stem().string();
}

int RunMenu(UpdateCheck& updateCheck)
{
    LOG_INFO("Main Thread with id={}", GetThreadId());
    LOG_INFO("{}", kMenu);
    char c = 0;
    // End of input leaves the menu as 'q' does.
    while (std::cin.get(c) && c != 'q') {
        switch (c) {
        case '\n':
            break;
        case 's':
            updateCheck.Start(false);
            break;
        case 'c':
            updateCheck.Stop();
            break;
        case 'p':
            updateCheck.PerformCheck();
            break;
        default:
            LOG_INFO("{}", kMenu);
            break;
        }
    }
    return kHelperExitOk;
}

int Run(const cxxopts::ParseResult& result, int argc, char** argv)
{
    const int level = HelperLogLevel(result);
    const std::string logDir = result.count("logpath") ? result["logpath"].as<std::string>() : CurrentDirectory();
    const bool daemon = result.count("daemon") > 0;
    CLogger::Instance().Init(logDir, level, daemon ? kLogFileOnly : kLogConsoleAndFile, ModuleName(argc, argv));
    LOG_INFO("Starting helper: {}", VersionBanner());

    std::filesystem::path confDir = std::filesystem::path("/opt/vlm_agent_ferrow") / "conf";
    if (result.count("confdir")) {
        confDir = result["confdir"].as<std::string>();
        LOG_INFO("Using directory: {}", confDir.string());
    }
    if (!ConfigManager::GetInstance().Load(confDir)) {
        LOG_ERROR("Exiting helper application: some of the necessary config files not found");
        return kHelperExitNoConfig;
    }

    ComServerFactory comServerFactory;
    if (result.count("unregister")) {
        return DoUnregister(comServerFactory) ? kHelperExitOk : kHelperExitFailure;
    }

    // A write to the channel after vlmdaemon has gone fails instead of
    // ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    CommandFactory commandFactory;
    DaemonCom daemonCom;
    // A channel that cannot be opened now (vlmdaemon restarting, an entry
    // at its name that vlmdaemon replaces) is waited for: ending here would
    // leave the computer without updates, since the service is not
    // restarted after this exit status.
    auto pause = kFirstDaemonRetry;
    while (!daemonCom.Init()) {
        if (pause == kFirstDaemonRetry) {
            LOG_ERROR("KeepAlive wasn't initialized properly; waiting for the daemon's channel.");
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLastDaemonRetry);
    }

    if (result.count("upgrade")) {
        const std::string path = result["upgrade"].as<std::string>();
        LOG_INFO("Installing custom package: {}", path);
        ApplyUpdateCommand command(true);
        return command.Install(path, "") ? kHelperExitOk : kHelperExitFailure;
    }

    UpdateCheck updateCheck(comServerFactory, commandFactory, daemonCom);
    if (daemon) {
        RegisterSignals();
        StopAttachment attachment(&updateCheck);
        updateCheck.Start(true);
        return kHelperExitOk;
    }
    return RunMenu(updateCheck);
}

}  // namespace

int main(int argc, char* argv[])
{
    try {
        cxxopts::Options options = BuildHelperOptions();
        cxxopts::ParseResult result = options.parse(argc, argv);
        if (result.count("help")) {
            std::cout << options.help() << std::endl;
            return kHelperExitOk;
        }
        if (result.count("version")) {
            std::cout << kVersionShort << std::endl;
            return kHelperExitOk;
        }
        if (result.count("version-full")) {
            std::cout << VersionBanner() << std::endl;
            return kHelperExitOk;
        }
        return Run(result, argc, argv);
    } catch (const cxxopts::exceptions::exception& e) {
        std::cout << "Error during parsing commandline parameters: " << e.what() << std::endl;
        return kHelperExitFailure;
    } catch (const std::exception& e) {
        std::cout << "Unexpected error: " << e.what() << std::endl;
        return kHelperExitFailure;
    }
}
