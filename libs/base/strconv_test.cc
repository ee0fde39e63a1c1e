/*
 * Table tests for the Go-compatible quoting, unquoting, float formatting and parsing functions.
 * Each case pairs an input with the exact expected text, and the input is streamed into the
 * failure message so a mismatch shows which case broke.
 */
#include "libs/base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace base {
namespace {

TEST(QuoteTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteToASCII("caf\xc3\xa9"), "\"caf\\u00e9\"");
}

TEST(UnquoteTest, RoundTripsAndRejects) {
  // Quote's output must read back through Unquote to the original bytes, including for the empty
  // string, quote and backslash, control bytes and multi-byte text.
  for (std::string s : {"", "a\nb", "\"\\", "caf\xc3\xa9", "\x01\x7f"}) {
    EXPECT_EQ(Unquote(Quote(s)), s);
  }
  EXPECT_EQ(Unquote("`raw\\n`"), "raw\\n");
  EXPECT_EQ(Unquote("\"\\u00e9\\101\""), "\xc3\xa9" "A");
  // Refused: empty input, a lone or unterminated quote, single quotes, an unknown escape, and text
  // after the closing quote.
  for (std::string bad : {"", "\"", "\"abc", "'a'", "\"\\q\"", "\"a\"b\""}) {
    EXPECT_FALSE(Unquote(bad).has_value()) << bad;
  }
}

TEST(FormatFloatTest, ShortestAndFixedForms) {
  struct Case {
    double f;
    char fmt;
    int prec;
    std::string want;
  };
  // With 'g' and prec -1, a six-digit integer stays fixed while a seven-digit one switches to
  // exponent form, and 0.0001 stays fixed while 0.00001 does not. 2.5 with prec 0 rounds half to
  // even, giving 2. 1.005 gives 1.00 because the stored double lies just below 1.005. With 'g' and
  // prec 3, 100 stays fixed and trailing zeros are dropped from 1.
  const std::vector<Case> cases = {
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {0.1, 'g', -1, "0.1"},
      {123456, 'g', -1, "123456"},
      {1234567, 'g', -1, "1.234567e+06"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1e21, 'g', -1, "1e+21"},
      {5e-324, 'g', -1, "5e-324"},
      {std::numeric_limits<double>::max(), 'g', -1, "1.7976931348623157e+308"},
      {1.5, 'f', -1, "1.5"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000123, 'f', -1, "0.000123"},
      {2.5, 'f', 0, "2"},
      {1.005, 'f', 2, "1.00"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {1234.5678, 'e', -1, "1.2345678e+03"},
      {1234.5678, 'g', 3, "1.23e+03"},
      {100, 'g', 3, "100"},
      {1, 'g', 3, "1"},
      {1.0 / 3, 'g', -1, "0.3333333333333333"},
      {std::nan(""), 'g', -1, "NaN"},
      {HUGE_VAL, 'g', -1, "+Inf"},
      {-HUGE_VAL, 'f', 2, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want) << c.f << " " << c.fmt << c.prec;
  }
}

// INT64_MIN parses even though its magnitude is one above INT64_MAX, which is refused. ParseUint
// takes a base and refuses a sign. ParseBool accepts "True" and "0" but not "yes".
TEST(ParseTest, NumbersAndBools) {
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("+12"), 12);
  EXPECT_FALSE(ParseInt("9223372036854775808"));
  EXPECT_FALSE(ParseInt("12a"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt("--1"));
  EXPECT_EQ(ParseUint("ff", 16), 255u);
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(ParseFloat("1e3"), 1000.0);
  EXPECT_EQ(ParseFloat("-Inf"), -HUGE_VAL);
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_EQ(ParseBool("True"), true);
  EXPECT_EQ(ParseBool("0"), false);
  EXPECT_FALSE(ParseBool("yes"));
}

}  // namespace
}  // namespace base
