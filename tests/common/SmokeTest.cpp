#include <gtest/gtest.h>

#include "BuildSettings.h"

#include <cstring>

// The build fills in its revision and time; a blank banner would ship otherwise.
TEST(BuildSettings, RevisionAndTimeAreFilledIn) {
    EXPECT_EQ(std::strlen(BuildSettings::kGitCommit), 40u);
    EXPECT_EQ(std::strlen(BuildSettings::kBuildTime), 20u);
}
