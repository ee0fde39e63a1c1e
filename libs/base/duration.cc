/*
 * Converts between signed nanosecond counts and Go-style duration text. FormatDuration works on
 * the magnitude as an unsigned number and adds the sign at the end. Below one second it picks a
 * single unit; from one second up it splits the value into hours, minutes and fractional seconds,
 * with FormatFraction taking off the fraction digits first. ParseDuration reads an optional sign
 * and then number-and-unit pieces, adding each piece in nanoseconds and rejecting any total above
 * INT64_MAX.
 */
#include "libs/base/duration.h"

#include <cstdint>

#include "libs/base/strconv.h"

namespace base {
namespace {

// The fraction v / 10^prec as ".ddd" without trailing zeros ("" when it is zero); v keeps the
// integer part.
std::string FormatFraction(uint64_t& v, int prec) {
  // Digits come off the lowest place first. Zeros are skipped until the first nonzero digit, and
  // every digit after that is prepended. Example: v=1100, prec=3 skips 0 and 0, keeps 1, leaves
  // v=1 and returns ".1".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // The negation is done in uint64_t so that INT64_MIN's magnitude, 9223372036854775808, is still
  // representable.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1'000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    // Afterwards u holds only whole units. Example: 2200000 with prec 6 leaves u=2 and frac ".2",
    // which gives "2.2ms".
    std::string frac = FormatFraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Nine digits make u whole seconds. Example: 3300000000 gives u=3 and ".3".
    std::string frac = FormatFraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    // Once minutes exist, zero seconds are still printed: 60000000000 gives "1m0s". Hours are
    // never reduced further, so days never appear.
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (n < 0) out.insert(out.begin(), '-');
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Errors quote the whole input, sign included, not the remaining slice.
  auto invalid = [&] { return New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A signed or unsigned "0" is the only input accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checking before the multiply keeps whole*10+9 within INT64_MAX, so whole can't wrap.
      if (whole > (kMax - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      any = true;
    }
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        any = true;
        // At most 18 fraction digits are kept. Once scale is 10^18, any later digits only count as
        // having been seen.
        if (scale > kMax / 10) continue;  // digits beyond precision are dropped
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // Rejects a piece that is only ".".
    if (!any) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit is everything up to the next digit or dot.
    if (u == 0) return New("time: missing unit in duration " + Quote(orig));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      per = 1'000;
    } else if (unit == "ms") {
      per = 1'000'000;
    } else if (unit == "s") {
      per = 1'000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3'600'000'000'000;
    } else {
      return New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    if (whole > kMax / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      // Example: "1.5h" has frac=5 and scale=10, so 5*3600000000000/10 = 1800000000000 is added.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * per / scale);
      if (v > kMax) return invalid();
    }
    total += v;
    // total and v are each at most INT64_MAX before the add, so the unsigned sum cannot wrap past
    // this check.
    if (total > kMax) return invalid();
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -signed_total : signed_total);
}

}  // namespace base
