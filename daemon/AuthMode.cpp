#include "common/Log.h"
#include "daemon/RunModes.h"

int RunInAuthMode(const cxxopts::ParseResult&, const std::string&) {
    LOG_ERROR("Auth mode is not available in this build");
    return kExitFailure;
}
