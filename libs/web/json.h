// JSON text in the form the browser-facing replies use: keys in insertion order, no spaces (or an
// indentation per level), numbers in their shortest round-trip form, and texts escaped as a
// browser-safe encoder does ("<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as
// U+FFFD).
//
// Thread safety: pure.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace web {

// The value's JSON text, without a final line feed. A non-empty `indent` puts every member and
// element on a line of its own, indented by one `indent` per level.
std::string MarshalJSON(const boost::json::value& v, std::string_view indent = "");

// Appends the quoted, escaped form of s in the browser-safe form described above.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace web
