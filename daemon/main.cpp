// Entry point of vlmdaemon (placeholder until the command line lands).
#include <cstdio>

#include "BuildInfo.h"

int main() {
    std::printf("VLM_VERSION_INFO: agent version 0.00.48.5, build on %s, git commit id %s, build type Release\n",
                BuildInfo::kBuildTime, BuildInfo::kGitCommit);
    return 0;
}
