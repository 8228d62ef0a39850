#include <gtest/gtest.h>

#include "BuildInfo.h"

#include <cstring>

// The build fills in its revision and time; a blank banner would ship otherwise.
TEST(BuildInfo, RevisionAndTimeAreFilledIn) {
    EXPECT_EQ(std::strlen(BuildInfo::kGitCommit), 40u);
    EXPECT_EQ(std::strlen(BuildInfo::kBuildTime), 20u);
}
