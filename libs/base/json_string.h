// JSON string literals: the one escaper behind every JSON text the code base writes itself (log
// records, browser-facing replies, protocol traces). The forms differ only in the options below.
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>

namespace base {

struct JSONStringOptions {
  // "<", ">" and "&" as \u003c, \u003e and \u0026, so the text can sit inside an HTML page.
  bool escape_html = false;
  // Backspace and form feed as \b and \f instead of \u0008 and \u000c.
  bool short_backspace_formfeed = false;
};

// Appends s as a quoted JSON string: '"' and '\\' escaped, \n, \r and \t, every other byte below
// 0x20 as \u00xx, U+2028 and U+2029 as \u2028 and \u2029 (they end lines in scripts), and each byte
// that is not part of valid UTF-8 as \ufffd. Everything else is copied.
void AppendJSONString(std::string& out, std::string_view s, JSONStringOptions options = {});

}  // namespace base
