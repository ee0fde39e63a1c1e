/*
 * Checks New's three texts: the fixed product, a platform of two parts joined by "; ", and a
 * language starting with C++/.
 */
#include "orvane/internal/boltagent/boltagent.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvane::boltagent {
namespace {

TEST(BoltAgentTest, Texts) {
  BoltAgent a = New();
  EXPECT_EQ(a.Product(), "orvane-client/6.0.0");
  EXPECT_THAT(a.Platform(), testing::MatchesRegex("[^;]+; [^;]+"));
  EXPECT_THAT(a.Language(), testing::StartsWith("C++/"));
}

}  // namespace
}  // namespace orvane::boltagent
