#pragma once
// Version texts shared by every program.

#include <string>

#include "BuildInfo.h"

inline constexpr const char kVersionFull[] = "0.00.48.5";
inline constexpr const char kVersionShort[] = "0.00.48";

// One line: version, build time (ISO 8601 UTC) and source revision.
inline std::string VersionBanner() {
    return std::string("VLM_VERSION_INFO: agent version ") + kVersionFull + ", build on " + BuildInfo::kBuildTime +
           ", git commit id " + BuildInfo::kGitCommit + ", build type Release";
}
