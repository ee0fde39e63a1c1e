/*
 * Table test for Sprintf. Each case pairs the actual result with the expected Go text. The cases
 * cover verbs for texts, numbers, bools, nil, errors, vectors, durations and types with a String
 * member, along with flags, width and precision, and the inline "%!" markers for missing and
 * mismatched arguments. Named has a String member, so ToFormatArg captures it as text.
 */
#include "libs/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace base {
namespace {

struct Named {
  std::string String() const { return "named!"; }
};

TEST(SprintfTest, VerbsAndArguments) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  // Notable cases: "%05d" of -42 puts the zeros after the sign, 1500ms is formatted through
  // FormatDuration, and "%d" with no argument yields the MISSING marker.
  const std::vector<Case> cases = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("%v", std::vector<std::string>{"x", "y"}), "[x y]"},
      {Sprintf("%q", std::vector<std::string>{"x", "y"}), R"(["x" "y"])"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", New("boom")), "boom"},
      {Sprintf("%s", Named{}), "named!"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%#v", "x"), "\"x\""},
      {Sprintf("%t", false), "false"},
      {Sprintf("%c", 65), "A"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%8.3f", 2.0), "   2.000"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%v", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
  };
  // Each case has already been formatted when the vector was built, so this loop only compares
  // strings.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace base
