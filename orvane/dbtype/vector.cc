/*
 * Renders database vectors as text. Vector<E>::String walks the elements, sends floating ones
 * through FormatVectorFloat at the element's own width and integers through int64 to_string, then
 * appends the count and a type word. FormatVectorFloat handles NaN, infinities and integral values
 * itself and passes the rest to Shortest. Shortest reshapes the shortest round-trip scientific
 * digits into plain or exponent layout. The explicit instantiations at the end emit the six kinds
 * that the header declares extern.
 */
#include "orvane/dbtype/vector.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orvane::dbtype {

namespace {

// The shortest digits that read back as `f` at its own precision, laid out as %g would with
// shortest precision: exponent form when the decimal exponent is below -4 or at least 6.
template <typename F>
std::string Shortest(F f) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back at F's own
  // precision, so a float argument yields float-length digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);  // "-d.ddde+XX"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The mantissa digits are gathered without the point. For example "1.2345675e+06" gives digits
  // "12345675" and exp 6.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // Exponent layout: first digit, then the rest after a point, then a signed exponent, so
  // 1234567.5 as a float becomes "1.2345675e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    // The exponent is padded to at least two digits, so 1e-07 prints "e-07" rather than "e-7".
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
  } else if (exp < 0) {
    out.append("0.");
    out.append(-exp - 1, '0');
    out.append(digits);
  } else {
    // For exponents 0 to 5 the first exp+1 digits form the integer part, zero-padded if short. For
    // 123456.7 the digits "1234567" with exp 5 split into "123456" and "7".
    if (digits.size() <= static_cast<size_t>(exp) + 1) digits.append(exp + 1 - digits.size(), '0');
    out.append(digits, 0, exp + 1);
    if (digits.size() > static_cast<size_t>(exp) + 1) {
      out.push_back('.');
      out.append(digits, exp + 1);
    }
  }
  return out;
}

// The header's static_assert limits E to these six types, so one branch always returns.
template <typename E>
constexpr const char* TypeWord() {
  if constexpr (std::is_same_v<E, double>) return "FLOAT NOT NULL";
  if constexpr (std::is_same_v<E, float>) return "FLOAT32 NOT NULL";
  if constexpr (std::is_same_v<E, int64_t>) return "INTEGER NOT NULL";
  if constexpr (std::is_same_v<E, int32_t>) return "INTEGER32 NOT NULL";
  if constexpr (std::is_same_v<E, int16_t>) return "INTEGER16 NOT NULL";
  if constexpr (std::is_same_v<E, int8_t>) return "INTEGER8 NOT NULL";
}

}  // namespace

std::string FormatVectorFloat(double f, int bits) {
  if (std::isnan(f)) return "NaN";
  // Comparing against the largest finite double is how infinities are caught.
  if (f > std::numeric_limits<double>::max()) return "Infinity";
  if (f < -std::numeric_limits<double>::max()) return "-Infinity";
  // Integral values, including -0.0 and 1e21, go through %.1f, which gives "2.0", "-0.0" and every
  // digit of 1e21.
  if (f == std::trunc(f)) {
    char buf[400];  // the widest finite double in %f is 309 digits
    int n = std::snprintf(buf, sizeof buf, "%.1f", f);
    return std::string(buf, n);
  }
  // For 32-bit elements the value is narrowed back to float first. The widened float nearest 0.3
  // then prints "0.3", not its long double digits.
  return bits == 32 ? Shortest(static_cast<float>(f)) : Shortest(f);
}

template <typename E>
std::string Vector<E>::String() const {
  std::string out = "vector([";
  for (size_t i = 0; i < Elems.size(); ++i) {
    if (i > 0) out.append(", ");
    if constexpr (std::is_floating_point_v<E>) {
      out.append(FormatVectorFloat(Elems[i], sizeof(E) * 8));
    } else {
      // Widening to int64_t lets one to_string overload serve all four integer kinds.
      out.append(std::to_string(int64_t{Elems[i]}));
    }
  }
  out.append("], ");
  out.append(std::to_string(Elems.size()));
  out.append(", ");
  out.append(TypeWord<E>());
  out.push_back(')');
  return out;
}

// These definitions pair with the extern declarations in the header, so String is compiled only
// here.
template struct Vector<double>;
template struct Vector<float>;
template struct Vector<int8_t>;
template struct Vector<int16_t>;
template struct Vector<int32_t>;
template struct Vector<int64_t>;

}  // namespace orvane::dbtype
