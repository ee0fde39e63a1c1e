/*
 * Checks that random strings and bounded values stay in range and that draws vary.
 */
#include "libs/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(RandomTest, StringsUseOnlyTheAlphabetAndDiffer) {
  const std::string alphabet = "abc";
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string s = SecureRandomString(20, alphabet);
    ASSERT_EQ(s.size(), 20u);
    EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
    seen.insert(s);
  }
  // Twenty equal draws from 3^20 possible strings are all but impossible.
  EXPECT_GT(seen.size(), 1u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(SecureRandomBelow(7), 7u);
}

}  // namespace
}  // namespace base
