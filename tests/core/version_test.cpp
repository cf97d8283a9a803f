#include "core/version.h"

#include <gtest/gtest.h>

TEST(Version, MatchesTheReleaseNumber) { EXPECT_EQ(quillora::app_version(), "1.2.30"); }
