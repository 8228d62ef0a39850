#pragma once
// vlmhelper's command line.

#include <cxxopts.hpp>
#include <string>

cxxopts::Options BuildHelperOptions();

// The loglevel option's level; info when absent or unknown (an unknown name
// is reported on standard error).
int HelperLogLevel(const cxxopts::ParseResult& options);

enum HelperExitCode : int {
    kHelperExitOk = 0,
    kHelperExitFailure = 1,
    kHelperExitNoConfig = 2,
};
