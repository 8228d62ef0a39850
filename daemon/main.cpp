// Entry point of vlmdaemon: command line, logger, daemonizing and signal
// handling, then exactly one of the three modes.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "common/CLogger.h"
#include "common/Daemonize.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "common/Version.h"
#include "daemon/CommandLine.h"
#include "daemon/RunModes.h"

namespace {

constexpr unsigned kLogFileOnly = 2;
constexpr unsigned kLogConsoleAndFile = 3;

std::string CurrentDirectory() {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string() : cwd;
}

std::string ModuleName(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr) return {};
    return std::filesystem::path(argv[0]).filename().string();
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        cxxopts::Options options = BuildDaemonOptions();
        cxxopts::ParseResult result = options.parse(argc, argv);
        ScrubPasswordArgument(argc, argv);

        if (result.count("help")) {
            std::cout << options.help() << std::endl;
            return kExitOk;
        }
        if (result.count("version")) {
            std::cout << kVersionShort << std::endl;
            return kExitOk;
        }
        if (result.count("version-full")) {
            std::cout << VersionBanner() << std::endl;
            return kExitOk;
        }

        int level = LogLevelFromOptions(result);
        std::string logDir = result.count("logpath") ? result["logpath"].as<std::string>() : CurrentDirectory();
        bool daemon = result.count("daemon") > 0;
        CLogger::Instance().Init(logDir, level, daemon ? kLogFileOnly : kLogConsoleAndFile, ModuleName(argc, argv));
        LOG_INFO("Starting daemon: {}", VersionBanner());

        if (daemon) {
            Daemonize();
            RegisterSignals();
        }
        RegisterSigPipeAndUser();

        std::string configDir = GetConfigDir(result);
        if (result.count("install")) return RunInInstallMode(result, configDir);
        if (result.count("auth-mode")) return RunInAuthMode(result, configDir);
        return RunInNormalMode(result, configDir);
    } catch (const cxxopts::exceptions::exception& e) {
        std::cout << "Error during parsing commandline parameters: " << e.what() << std::endl;
        return kExitBadCommandLine;
    } catch (const std::exception& e) {
        std::cout << "Unexpected error: " << e.what() << std::endl;
        return kExitFailure;
    }
}
