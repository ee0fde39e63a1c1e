#include "libs/base/json_string.h"

#include "libs/base/hex.h"
#include "libs/base/utf8.h"

namespace base {

void AppendJSONString(std::string& out, std::string_view s, JSONStringOptions options) {
  out.push_back('"');
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      s.remove_prefix(1);
      const char* short_form = nullptr;
      switch (c) {
        case '"': short_form = "\\\""; break;
        case '\\': short_form = "\\\\"; break;
        case '\n': short_form = "\\n"; break;
        case '\r': short_form = "\\r"; break;
        case '\t': short_form = "\\t"; break;
        case '\b': short_form = options.short_backspace_formfeed ? "\\b" : nullptr; break;
        case '\f': short_form = options.short_backspace_formfeed ? "\\f" : nullptr; break;
        default: break;
      }
      if (short_form != nullptr) {
        out += short_form;
      } else if (c < 0x20 || (options.escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        AppendHex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    // Only a one-byte error counts as invalid input; a well-formed U+FFFD is three bytes wide and
    // is copied.
    if (r.rune == kRuneError && r.width == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += "\\u";
      AppendHex(out, r.rune, 4);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
}

}  // namespace base
