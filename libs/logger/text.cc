/*
 * Provides the text helpers the log handlers share. Each time layout converts the time point once
 * into a broken-down local time plus nanoseconds, then appends date, clock, fraction and offset
 * pieces in its own order. Alongside these are a JSON number writer, the plain text of each value
 * kind, control-character escaping, and the test for whether a key=value text needs quotes.
 * Escaping and quoting walk ASCII byte by byte and anything else rune by rune.
 */
#include "libs/logger/text.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "libs/base/duration.h"
#include "libs/base/hex.h"
#include "libs/base/json_string.h"
#include "libs/base/strconv.h"
#include "libs/base/utf8.h"

namespace logger::internal_text {
namespace {

struct LocalTime {
  struct tm tm;
  int64_t nanos;  // within the second, 0..999999999
};

LocalTime ToLocal(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before the epoch give a negative remainder and one
  // second is borrowed. For example, -1500000000 ns gives secs -1 and frac -500000000, which
  // becomes secs -2 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime lt{};
  time_t tt = static_cast<time_t>(secs);
  // The reentrant conversion also fills tm_gmtoff and tm_zone, which the offset and long layouts
  // read.
  localtime_r(&tt, &lt.tm);
  lt.nanos = frac;
  return lt;
}

void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  // Zero-pads to the width; a wider value is written whole, e.g. year 12345 at width 4.
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out += buf;
}

void AppendDate(std::string& out, const struct tm& tm, char sep) {
  // tm_year counts from 1900 and tm_mon from 0.
  AppendDigits(out, tm.tm_year + 1900, 4);
  out += sep;
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += sep;
  AppendDigits(out, tm.tm_mday, 2);
}

void AppendHMS(std::string& out, const struct tm& tm) {
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
}

// The fraction with trailing zeros removed, led by '.', or nothing for a zero fraction.
void AppendTrimmedFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  std::string digits;
  // Padding to nine digits keeps leading zeros, e.g. 5000000 ns becomes "005000000" and then
  // ".005". A nonzero value always leaves a nonzero digit, which ends the trimming.
  AppendDigits(digits, nanos, 9);
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

// "+02:00", or "Z" when `z` is set and the offset is zero; "+0200" when `colon` is unset.
void AppendOffset(std::string& out, long gmtoff, bool z, bool colon) {
  if (z && gmtoff == 0) {
    out += 'Z';
    return;
  }
  out += gmtoff < 0 ? '-' : '+';
  // gmtoff is in seconds and its leftover seconds are dropped. For example, -19800 gives '-' and
  // 330 minutes, then "05:30" with the colon or "0530" without.
  long minutes = std::labs(gmtoff) / 60;
  AppendDigits(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendDigits(out, minutes % 60, 2);
}

// Non-ASCII code points that NeedsQuoting treats as spaces.
bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

void AppendClock(std::string& out, TimePoint t) { AppendHMS(out, ToLocal(t).tm); }

void AppendDateTime(std::string& out, TimePoint t) {
  LocalTime lt = ToLocal(t);
  AppendDate(out, lt.tm, '/');
  out += ' ';
  AppendHMS(out, lt.tm);
}

void AppendRFC3339Millis(std::string& out, TimePoint t) {
  LocalTime lt = ToLocal(t);
  AppendDate(out, lt.tm, '-');
  out += 'T';
  AppendHMS(out, lt.tm);
  out += '.';
  // Milliseconds are truncated, not rounded: 999999999 ns prints ".999".
  AppendDigits(out, lt.nanos / 1000000, 3);
  AppendOffset(out, lt.tm.tm_gmtoff, true, true);
}

void AppendRFC3339Nano(std::string& out, TimePoint t) {
  LocalTime lt = ToLocal(t);
  AppendDate(out, lt.tm, '-');
  out += 'T';
  AppendHMS(out, lt.tm);
  AppendTrimmedFraction(out, lt.nanos);
  AppendOffset(out, lt.tm.tm_gmtoff, true, true);
}

void AppendLongTime(std::string& out, TimePoint t) {
  LocalTime lt = ToLocal(t);
  AppendDate(out, lt.tm, '-');
  out += ' ';
  AppendHMS(out, lt.tm);
  AppendTrimmedFraction(out, lt.nanos);
  out += ' ';
  // The long form always writes a numeric offset, even for zero, followed by the zone
  // abbreviation, which is empty when none is known.
  AppendOffset(out, lt.tm.tm_gmtoff, false, false);
  out += ' ';
  out += lt.tm.tm_zone != nullptr ? lt.tm.tm_zone : "";
}

void AppendJSONFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // JSON has no such numbers; keep the line valid by writing their text.
    base::AppendJSONString(out, base::FormatFloatV(f));
    return;
  }
  double abs = std::fabs(f);
  // Zero stays in plain form; magnitudes below 1e-6 or from 1e21 up use exponent form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string e = base::FormatFloat(f, 'e', -1);
    // "1e-07" becomes "1e-7", as JSON encoders write it.
    size_t n = e.size();
    // Only a single leading zero of a negative two-digit exponent is dropped. "1e-07" has 'e' at
    // n-4, so erasing at n-2 gives "1e-7"; positive exponents are left as they are.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
    return;
  }
  out += base::FormatFloat(f, 'f', -1);
}

std::string PlainText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      // Groups and valuers fall through to an empty string; FormatLogValue resolves valuers and
      // formats groups before calling this.
      return "<nil>";
    case Value::Kind::kString:
      return v.string();
    case Value::Kind::kInt64:
      return std::to_string(v.int64());
    case Value::Kind::kUint64:
      return std::to_string(v.uint64());
    case Value::Kind::kFloat64:
      return base::FormatFloatV(v.float64());
    case Value::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Value::Kind::kDuration:
      return base::FormatDuration(v.duration());
    case Value::Kind::kTime: {
      std::string out;
      AppendLongTime(out, v.time());
      return out;
    }
    case Value::Kind::kError:
      // A null error prints like the nil kind.
      return v.error() ? v.error().Message() : "<nil>";
    case Value::Kind::kAny:
      return v.any_text();
    case Value::Kind::kGroup:
    case Value::Kind::kLogValuer:
      break;
  }
  return "";
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other C0 bytes and DEL become four characters, e.g. byte 0x1b becomes "\x1b".
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            base::AppendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s);
    if (r.rune >= 0x80 && r.rune <= 0x9F) {
      out += "\\u";
      base::AppendHex(out, r.rune, 4);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool NeedsQuoting(std::string_view s) {
  // An empty text is quoted so that the value stays visible after '='.
  if (s.empty()) return true;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s);
    // A decoding error, a C1 control or one of the Unicode spaces forces quoting.
    if (r.rune == base::kRuneError || (r.rune >= 0x80 && r.rune <= 0x9F) ||
        IsUnicodeSpace(r.rune)) {
      return true;
    }
    s.remove_prefix(r.width);
  }
  return false;
}

}  // namespace logger::internal_text
