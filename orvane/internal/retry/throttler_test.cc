/*
 * Checks the back-off formula at fixed draws, and that real draws from a one-second start stay
 * within [1.8 s, 2.2 s).
 */
#include "orvane/internal/retry/throttler.h"

#include <gtest/gtest.h>

namespace orvane::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ThrottlerTest, NextBackOffAtTheEndsOfTheJitter) {
  EXPECT_EQ(NextBackOff(seconds(1), 0), milliseconds(1800));
  EXPECT_EQ(NextBackOff(seconds(1), 0.5), seconds(2));
  // 0.4e9 * 0.9999999999 truncates to 399999999, giving 2199999999 ns, just under 2.2 s.
  EXPECT_LT(NextBackOff(seconds(1), 0.9999999999), milliseconds(2200));
  // Truncation is to whole nanoseconds: 2*7 - trunc(1.4) + trunc(2.8 * 0.5) = 14.
  EXPECT_EQ(NextBackOff(nanoseconds(7), 0.5), nanoseconds(14));
}

TEST(ThrottlerTest, EveryDrawLiesWithinTheJitter) {
  for (int i = 0; i < 1000; ++i) {
    const nanoseconds first = Throttler{seconds(1)}.next().value;
    ASSERT_GE(first, milliseconds(1800));
    ASSERT_LT(first, milliseconds(2200));
  }
}

}  // namespace
}  // namespace orvane::retry
