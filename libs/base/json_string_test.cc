/*
 * Checks the escaper against a table in which each input has its expected literal under the
 * default options, with escape_html and with short_backspace_formfeed, and checks that output is
 * appended after text already in the string.
 */
#include "libs/base/json_string.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Starts from an empty string, so each expectation is the whole quoted output and nothing else.
std::string Quoted(std::string_view s, JSONStringOptions options) {
  std::string out;
  AppendJSONString(out, s, options);
  return out;
}

TEST(JSONStringTest, EscapesEachFormAsItsReadersExpect) {
  struct Case {
    std::string in;
    std::string plain;  // log records
    std::string html;   // browser-facing replies
    std::string short_controls;  // protocol traces
  };
  // The input holding NUL is built with an explicit length of 3, since a C string would end at its
  // first byte; the \x7f case shows that DEL is copied, as only bytes below 0x20 are escaped.
  const Case cases[] = {
      {"kiv", R"("kiv")", R"("kiv")", R"("kiv")"},
      {"", R"("")", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")", R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\"",
       "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      // Each byte of an invalid sequence is replaced; a valid U+FFFD is kept as it is.
      {"a\xff\xc3(", R"("a\ufffd\ufffd(")", R"("a\ufffd\ufffd(")", R"("a\ufffd\ufffd(")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
  };
  for (const Case& c : cases) {
    // Streaming the input names the failing case in the test output.
    EXPECT_EQ(Quoted(c.in, {}), c.plain) << c.in;
    EXPECT_EQ(Quoted(c.in, {.escape_html = true}), c.html) << c.in;
    EXPECT_EQ(Quoted(c.in, {.short_backspace_formfeed = true}), c.short_controls) << c.in;
  }
}

TEST(JSONStringTest, Appends) {
  std::string out = "x=";
  AppendJSONString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

}  // namespace
}  // namespace base
