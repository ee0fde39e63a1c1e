/*
 * Converts between values and Go-style text. Quote and QuoteToASCII write a double-quoted literal,
 * and Unquote reads one or a backquoted raw literal. FormatFloat writes e, f and g forms, and the
 * Parse functions read numbers and bools. FormatFloat gets rounded decimal digits from
 * std::to_chars through DecimalDigits and lays them out with AppendE or AppendF. Each parser fails
 * unless it consumes the whole input.
 */
#include "libs/base/strconv.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "libs/base/ascii.h"
#include "libs/base/hex.h"
#include "libs/base/utf8.h"

namespace base {
namespace {

// Approximates Go's unicode.IsPrint for code points above ASCII: everything is printable except
// the C1 controls, the non-ASCII spaces, format characters, private use and non-characters.
bool IsPrintNonASCII(char32_t r) {
  // ASCII never reaches here; r <= 0xA0 takes the C1 controls 0x80-0x9F and the no-break space
  // 0xA0.
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  // The mask catches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  AppendHex(out, v, digits);
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // An undecodable byte is written as its own value, 0xFF as \xff, and decoding resumes at the
    // next byte; a well-formed U+FFFD is three bytes wide and takes the paths below.
    if (d.width == 1 && r == kRuneError) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
      continue;
    }
    if (r >= 0x80 && !ascii_only && IsPrintNonASCII(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// Decimal digits of a finite, non-negative value: digits without trailing zeros and the position
// of the decimal point (value = 0.digits * 10^dp).
struct Digits {
  // Empty for zero, and dp is then 0; for 123.45, d is "12345" and dp is 3.
  std::string d;
  int dp = 0;
};

// Rounds to `significant` digits (-1: shortest round-trip form).
Digits DecimalDigits(double f, int significant) {
  // to_chars rounds to significant - 1 places after the point, 0 counting as one digit; 0.00125 in
  // shortest form gives "1.25e-03", so d "125", exp -3, dp -2.
  char buf[64];
  std::to_chars_result res = significant < 0
      ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific,
                      significant > 0 ? significant - 1 : 0);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  int exp = 0;
  // A positive exponent's '+' is skipped because from_chars rejects a leading plus.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// Zero-pads past the stored digits and writes at least two exponent digits: d "125", dp -2, prec 2
// gives 1.25e-03.
void AppendE(std::string& out, const Digits& digs, int prec, char e) {
  out += digs.d.empty() ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      out += i < static_cast<int>(digs.d.size()) ? digs.d[i] : '0';
    }
  }
  out += e;
  int exp = digs.d.empty() ? 0 : digs.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Zero-fills integer places past the stored digits, or writes a lone 0 when dp <= 0, and takes
// fraction place i from index dp + i: d "125", dp -2, prec 5 gives 0.00125.
void AppendF(std::string& out, const Digits& digs, int prec) {
  const int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    for (int i = 0; i < digs.dp; ++i) out += i < nd ? digs.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      int j = digs.dp + i;
      out += (j >= 0 && j < nd) ? digs.d[j] : '0';
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

// A backquoted body is raw: it may not hold a backquote and its carriage returns are dropped. A
// lone character, mismatched ends or any other delimiter fails.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char q = s.front();
  if (q != s.back()) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (q != '"') return std::nullopt;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    c = body[i++];
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': case 'u': case 'U': {
        const int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        if (i + n > body.size()) return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
          int h = HexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (c == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendRune(out, v);
        }
        break;
      }
      default:
        // Octal takes exactly three digits worth at most 255: \101 gives 'A', \400 fails, and \18
        // fails on the 8.
        if (c >= '0' && c <= '7') {
          if (i + 2 > body.size()) return std::nullopt;
          uint32_t v = static_cast<uint32_t>(c - '0');
          for (int k = 0; k < 2; ++k) {
            char o = body[i + k];
            if (o < '0' || o > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(o - '0');
          }
          if (v > 255) return std::nullopt;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

std::string FormatFloat(double f, char fmt, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches negative zero, which prints as -0.
  if (std::signbit(f)) {
    out += '-';
    f = -f;
  }
  // fmt | 0x20 folds 'E', 'F' and 'G' to lower case; any letter but e or f takes the 'g' path.
  const char lower = static_cast<char>(fmt | 0x20);
  const char e = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  if (lower == 'e') {
    // prec counts places after the point, so prec + 1 significant digits are asked for; with prec
    // < 0 all shortest digits print, 1234.5 giving 1.2345e+03.
    Digits digs = DecimalDigits(f, prec < 0 ? -1 : prec + 1);
    AppendE(out, digs, prec < 0 ? std::max<int>(0, static_cast<int>(digs.d.size()) - 1) : prec, e);
    return out;
  }
  if (lower == 'f') {
    if (prec >= 0) {
      char buf[400];
      auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec);
      out.append(buf, res.ptr);
      return out;
    }
    // Every stored fraction digit is shown: 0.00125 has nd 3 and dp -2, so 5 places, while 1200 (d
    // "12", dp 4) gets none.
    Digits digs = DecimalDigits(f, -1);
    AppendF(out, digs, std::max(0, static_cast<int>(digs.d.size()) - digs.dp));
    return out;
  }
  // 'g': the shortest form, or `prec` significant digits, in %e or %f layout by exponent.
  const bool shortest = prec < 0;
  if (prec == 0) prec = 1;
  Digits digs = DecimalDigits(f, shortest ? -1 : prec);
  const int nd = static_cast<int>(digs.d.size());
  if (shortest) prec = nd;
  int eprec = prec;
  // When the stored digits reach the decimal point, the e threshold drops to nd: 123 at prec 10
  // gives eprec 3 and f form, while 1e10 at prec 10 keeps eprec 10 and prints 1e+10.
  if (eprec > nd && nd >= digs.dp) eprec = nd;
  // Shortest form turns to e notation from exponent 6: 1234567 gives 1.234567e+06, while 0.0001
  // (exp -4) stays 0.0001.
  if (shortest) eprec = 6;
  const int exp = digs.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    AppendE(out, digs, std::max(prec - 1, 0), e);
    return out;
  }
  // For 123 at prec 10, prec becomes nd 3 and AppendF gets 0 places, giving 123.
  if (prec > digs.dp) prec = nd;
  AppendF(out, digs, std::max(prec - digs.dp, 0));
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s, int base) {
  bool neg = false;
  // The sign is taken by hand and the magnitude parsed unsigned, since from_chars rejects '+'; a
  // base prefix such as 0x also fails.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // A negative magnitude may reach 2^63, which 0 - magnitude wraps so the cast yields INT64_MIN.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> ParseUint(std::string_view s, int base) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false;
  std::string_view rest = s;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The infinity and NaN words match case-insensitively after an optional sign; NaN drops the
  // sign.
  if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (EqualFoldASCII(rest, "nan")) return std::nan("");
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
  double v = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace base
