// Entry point of vlmagent: command line, logger, then the run loop.
#include <cxxopts.hpp>

#include <filesystem>
#include <iostream>
#include <string>

#include "agent/AgentApp.h"
#include "agent/AgentLogDir.h"
#include "common/CLogger.h"
#include "common/LevelNameTable.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "common/Version.h"

namespace {

constexpr unsigned kLogFileOnly = 2;
constexpr unsigned kLogConsoleAndFile = 3;
constexpr int kDefaultLevel = 4;  // error, when no level is given
constexpr int kFallbackLevel = 2;  // info, for an unknown name
constexpr int kExitOk = 0;
constexpr int kExitError = 1;

cxxopts::Options BuildAgentOptions()
{
    cxxopts::Options options("vlmagent", "Velmora user space application");
    options.add_options("")
        ("l,loglevel", "Log level can be set to one of {trace, debug, info, warning, error, critical}",
         cxxopts::value<std::string>()->default_value("info"))
        ("logpath", "Log destination path", cxxopts::value<std::string>()->default_value("."))
        ("version", "Print version information")
        ("version-full", "Print detailed version information")
        ("help", "Print help")
        ("sid", "Internal - sets session ID to be used as part of unique agent ID.",
         cxxopts::value<std::string>()->default_value(""))
        ("daemon", "Runs in 'Daemon mode' (does not make this app Daemon, just indicates how this binary is being "
                   "executed).");
    return options;
}

std::string CurrentDirectory()
{
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return ec ? std::string() : cwd;
}

std::string ModuleName(int argc, char** argv)
{
    if (argc < 1 || argv[0] == nullptr) return "vlmagent";
    return std::filesystem::path(argv[0]).stem().string();
}

}  // namespace

int main(int argc, char* argv[])
{
    // The daemon may stop an agent the moment it starts (its session went
    // away): such a stop waits for the handlers instead of killing it.
    HoldStopSignals();
    try {
        cxxopts::Options options = BuildAgentOptions();
        cxxopts::ParseResult result = options.parse(argc, argv);
        const bool daemon = result.count("daemon") > 0;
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
        int level = kDefaultLevel;
        if (result.count("loglevel") && !LevelFromName(result["loglevel"].as<std::string>(), level)) {
            std::cerr << "Unknown log level, falling back to info level";
            level = kFallbackLevel;
        }
        const std::string requested =
            result.count("logpath") ? result["logpath"].as<std::string>() : CurrentDirectory();
        const std::string logDir = ChooseAgentLogDir(requested);
        unsigned flags = daemon ? kLogFileOnly : kLogConsoleAndFile;
        if (logDir.empty()) flags &= ~kLogFileOnly;
        CLogger::Instance().Init(logDir, level, flags, ModuleName(argc, argv));
        LOG_INFO("Starting agent: {}", VersionBanner());
        if (logDir != requested) LOG_INFO("Logging to {} (the log path given is not writable).", logDir);
        (void)result["sid"].as<std::string>();

        AgentApp app;
        return app.Execute();
    } catch (const cxxopts::exceptions::exception& e) {
        std::cout << "Error during parsing commandline parameters: " << e.what() << std::endl;
        return kExitError;
    } catch (const std::exception& e) {
        std::cout << "Unexpected error: " << e.what() << std::endl;
        return kExitError;
    }
}
