#include "common/Log.h"
#include "daemon/RunModes.h"

int RunInNormalMode(const cxxopts::ParseResult&, const std::string&) {
    LOG_ERROR("Normal mode is not available in this build");
    return kExitFailure;
}
