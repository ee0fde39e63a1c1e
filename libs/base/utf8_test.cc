/*
 * Checks validity, decoding and width, rune counting, replacement of invalid bytes and encoding,
 * with bad inputs that each fail one of DecodeRune's checks.
 */
#include "libs/base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, ValidityAndDecoding) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (std::string bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xe2\x82"}) {
    EXPECT_FALSE(ValidUTF8(bad)) << bad;
  }
  DecodedRune d = DecodeRune("\xe2\x82\xac!");
  EXPECT_EQ(d.rune, U'\u20ac');
  EXPECT_EQ(d.width, 3u);
  // The second byte fails the continuation-byte test, so the error has width 1 and only the lead
  // byte is skipped.
  d = DecodeRune("\xe2\x28");
  EXPECT_EQ(d.rune, kRuneError);
  EXPECT_EQ(d.width, 1u);
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  std::string out;
  AppendRune(out, U'\U0001F600');
  AppendRune(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

}  // namespace
}  // namespace base
