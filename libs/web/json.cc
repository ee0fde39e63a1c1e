/*
 * Serializes a boost::json value by walking it recursively. Append dispatches on the value's kind
 * and writes scalars directly, with doubles formatted by FormatFloat. It recurses into arrays and
 * objects, where Newline adds a line break and one indent per level, but only when an indent is
 * given. Strings and keys go through AppendJSONString, which asks the base escaper for HTML
 * escaping. MarshalJSON starts the walk at depth zero on an empty buffer.
 */
#include "libs/web/json.h"

#include <boost/json/value.hpp>
#include <cmath>
#include <cstdio>

#include "libs/base/json_string.h"
#include "libs/base/strconv.h"

namespace web {
namespace {

// Go's float64 text: shortest round-trip digits, exponent form only outside [1e-6, 1e21).
std::string FormatFloat(double f) {
  // NaN and infinities have no JSON form, so they are written as null instead of failing.
  if (!std::isfinite(f)) return "null";
  const double abs = std::fabs(f);
  // Zero is kept out of the exponent branch so it prints as "0". For example, 1e21 and 1e-7 take
  // the exponent form, while 100.0 prints as "100".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string s = base::FormatFloat(f, 'e', -1);
    // "1e-07" becomes "1e-7", as the encoder prints it.
    const size_t n = s.size();
    // Only a negative exponent with a leading zero and one more digit is shortened, so "1e-07"
    // loses its zero. "1e-100" and "1e+21" fail the test and stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    return s;
  }
  return base::FormatFloat(f, 'f', -1);
}

void Newline(std::string& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(indent);
}

void Append(std::string& out, const boost::json::value& v, std::string_view indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += FormatFloat(v.get_double());
      return;
    case boost::json::kind::string:
      AppendJSONString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      const boost::json::array& a = v.get_array();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        // Each element starts its own line one level deeper, and the closing bracket returns to
        // the parent's depth. An empty array has nothing to indent and stays "[]".
        if (!indent.empty()) Newline(out, indent, depth + 1);
        Append(out, a[i], indent, depth + 1);
      }
      if (!indent.empty() && !a.empty()) Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const boost::json::object& o = v.get_object();
      out.push_back('{');
      bool first = true;
      for (const auto& member : o) {
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) Newline(out, indent, depth + 1);
        AppendJSONString(out, member.key());
        out.push_back(':');
        // A space follows the colon only in indented output, which gives "\"a\": []" in the
        // indented test.
        if (!indent.empty()) out.push_back(' ');
        Append(out, member.value(), indent, depth + 1);
      }
      if (!indent.empty() && !o.empty()) Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.escape_html = true});
}

std::string MarshalJSON(const boost::json::value& v, std::string_view indent) {
  std::string out;
  Append(out, v, indent, 0);
  return out;
}

}  // namespace web
