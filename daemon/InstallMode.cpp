#include "common/Log.h"
#include "daemon/RunModes.h"

int RunInInstallMode(const cxxopts::ParseResult&, const std::string&) {
    LOG_ERROR("Install mode is not available in this build");
    return kExitFailure;
}
