#include "helper/HelperCommandLine.h"

#include <iostream>

#include "common/LevelNameTable.h"

namespace {
constexpr int kDefaultLevel = 2;
}

cxxopts::Options BuildHelperOptions()
{
    cxxopts::Options options("vlmhelper", "Velmora helper application");
    options.positional_help("[OPTION...]");
    // clang-format off
    options.add_options()
        ("l,loglevel", "Log level can be set to one of {trace, debug, info, warning, error, critical}",
            cxxopts::value<std::string>()->default_value("info"))
        ("logpath", "Log destination path", cxxopts::value<std::string>()->default_value("."))
        ("daemon", "Start application in daemon mode")
        ("d,confdir", "Path to directory containing server keys and unique id",
            cxxopts::value<std::string>()->default_value("."))
        ("upgrade", "Custom upgrade package (RPM or DEB) path", cxxopts::value<std::string>()->default_value(""))
        ("unregister", "Unregister current computer from COM server")
        ("version", "Print version information")
        ("version-full", "Print detailed version information")
        ("help", "Print help");
    // clang-format on
    return options;
}

int HelperLogLevel(const cxxopts::ParseResult& options)
{
    int level = kDefaultLevel;
    if (options.count("loglevel") && !LevelFromName(options["loglevel"].as<std::string>(), level)) {
        std::cerr << "Unknown log level, falling back to info level";
        level = kDefaultLevel;
    }
    return level;
}
