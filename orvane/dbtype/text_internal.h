// Small text builders shared by the text forms of this package's temporal values. Internal to
// orvane/dbtype.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::dbtype::internal_text {

// A decimal number with a leading minus when negative and the digits padded to `width` with
// zeros ("-0001", "07").
inline void AppendPadded(std::string* out, int64_t v, int width) {
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(mag);
  if (v < 0) out->push_back('-');
  if (static_cast<int>(digits.size()) < width) out->append(width - digits.size(), '0');
  out->append(digits);
}

// A point and the nanoseconds in nine digits with trailing zeros removed; nothing for zero.
inline void AppendFraction(std::string* out, int64_t nanos) {
  if (nanos == 0) return;
  std::string digits = std::to_string(nanos);
  digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  out->push_back('.');
  out->append(digits);
}

}  // namespace orvane::dbtype::internal_text
