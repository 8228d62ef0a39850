#include "daemon/CommandLine.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "BuildSettings.h"
#include "common/LevelNameTable.h"
#include "common/Log.h"

namespace {
constexpr int kDefaultLevel = 2;
constexpr char kPasswordMask = '*';

void Mask(char* text) { std::memset(text, kPasswordMask, std::strlen(text)); }
}  // namespace

cxxopts::Options BuildDaemonOptions() {
    cxxopts::Options options("vlmdaemon", "Velmora daemon application");
    // clang-format off
    options.add_options()
        ("l,loglevel", "Log level can be set to one of {trace, debug, info, warning, error, critical}",
            cxxopts::value<std::string>()->default_value("info"))
        ("logpath", "Log destination path", cxxopts::value<std::string>()->default_value("."))
        ("certfile", "System CA certificate file location to be used by curl",
            cxxopts::value<std::string>()->default_value(""))
        ("help", "Print help")
        ("version", "Print version information")
        ("version-full", "Print detailed version information")
        ("d,confdir", "Path to directory containing server keys and unique id",
            cxxopts::value<std::string>()->default_value("."))
        ("n,name", "Computer name", cxxopts::value<std::string>()->default_value("testname"))
        ("u,url", "Comserver URL", cxxopts::value<std::string>()->default_value(BuildSettings::VLM_COMSERVER_BASE_URL))
        ("install", "Contacts register-computer.php to save server keys to current dir",
            cxxopts::value<std::string>()->default_value("ferrow")->implicit_value("ferrow"))
        ("userNoAdmin", "Identifies that user does not have adimistrator privileges. Use only with install option")
        ("force-gateway", "Connect through gateway, skip local network p2p connection")
        ("daemon", "Start application in daemon mode")
        ("a,auth-mode", "Set secondary authentication mode, allowed values are: none, pass, ospass",
            cxxopts::value<std::string>())
        ("p,pass", "Set master password for auth-mode pass", cxxopts::value<std::string>())
        ("maxbw", "Maximum network bandwidth to be used [kB/s] (overrides the value retrieved from gateway).",
            cxxopts::value<uint32_t>()->default_value("768"))
        ("pin", "Installation pin", cxxopts::value<std::string>()->default_value(""))
        ("local", "Use local environment (for i.e. comserver, pin check etc.) instead of the real one.")
        ("start-ctrl", std::string("PIN region pre-check host address (i.e. ") +
                           BuildSettings::VLM_PIN_REGION_CHECK_URL_STAGE + " for pre-production).",
            cxxopts::value<std::string>()->default_value(""));
    // clang-format on
    return options;
}

int LogLevelFromOptions(const cxxopts::ParseResult& options) {
    int level = kDefaultLevel;
    if (options.count("loglevel") && !LevelFromName(options["loglevel"].as<std::string>(), level)) {
        std::cerr << "Unknown log level, fallbacking to info level" << std::endl;
        level = kDefaultLevel;
    }
    return level;
}

std::string GetConfigDir(const cxxopts::ParseResult& options) {
    if (options.count("confdir")) {
        std::string dir = options["confdir"].as<std::string>();
        LOG_INFO("Using directory: {}", dir);
        return dir;
    }
    return (std::filesystem::path("/opt/vlm_agent_ferrow") / "conf").string();
}

namespace {

// Values that must not stay readable in /proc/<pid>/cmdline: the master
// password and the installation PIN.
bool IsSecretOption(const std::string& longName) {
    return longName == "pass" || longName == "pin";
}

}  // namespace

void ScrubPasswordArgument(int argc, char** argv) {
    // Options whose value may be the next argument; the parser takes that
    // argument whatever it looks like, so it is skipped here as well.
    static const std::set<std::string> kLongWithValue = {"loglevel", "logpath", "certfile", "confdir",
                                                         "name",     "url",     "auth-mode", "pass",
                                                         "maxbw",    "pin",     "start-ctrl"};
    static const std::string kShortWithValue = "ldnuap";
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg == nullptr) continue;
        if (std::strcmp(arg, "--") == 0) return;
        if (std::strncmp(arg, "--", 2) == 0) {
            std::string name(arg + 2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                if (IsSecretOption(name.substr(0, eq))) Mask(arg + 2 + eq + 1);
                continue;
            }
            if (kLongWithValue.count(name) && i + 1 < argc) {
                ++i;
                if (IsSecretOption(name)) Mask(argv[i]);
            }
            continue;
        }
        if (arg[0] != '-' || arg[1] == '\0') continue;
        // A group of short options: the first one taking a value takes the
        // rest of the group, or the next argument when nothing is left.
        for (char* c = arg + 1; *c != '\0'; ++c) {
            if (kShortWithValue.find(*c) == std::string::npos) continue;
            bool isPass = *c == 'p';
            if (c[1] != '\0') {
                if (isPass) Mask(c + 1);
            } else if (i + 1 < argc) {
                ++i;
                if (isPass) Mask(argv[i]);
            }
            break;
        }
    }
}
