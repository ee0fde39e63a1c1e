/*
 * Table tests for FormatDuration and ParseDuration. Formatting covers each sub-second unit, zero,
 * negatives, carries into minutes and hours, and both int64 extremes. Parsing covers signs,
 * compound units, the micro sign, a leading dot and nine fraction digits, and checks the exact
 * error texts.
 */
#include "libs/base/duration.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Format) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // 4000000000000+5000000000 ns is 4005 s, which is 1h6m45s. INT64_MIN ends one higher than
  // INT64_MAX because its magnitude is one greater.
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {-3300000000, "-3.3s"},
      {60000000000, "1m0s"},
      {4000000000000 + 5000000000, "1h6m45s"},
      {3600000000000, "1h0m0s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"0", 0},          {"5s", 5000000000},   {"-1.5h", -5400000000000},
      {"2h45m", 9900000000000}, {"300ms", 300000000}, {"1\u00b5s", 1000},
      {"1.000000001s", 1000000001}, {".5s", 500000000},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
  struct Bad {
    std::string in, text;
  };
  // "3000000h" is well past INT64_MAX nanoseconds (about 2562047 hours), so it fails the overflow
  // check rather than the unit lookup.
  const std::vector<Bad> bad = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1y", "time: unknown unit \"y\" in duration \"1y\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const Bad& b : bad) {
    auto got = ParseDuration(b.in);
    ASSERT_FALSE(got.ok()) << b.in;
    EXPECT_EQ(got.error().Message(), b.text);
  }
}

}  // namespace
}  // namespace base
