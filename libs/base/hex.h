// Hexadecimal digits: the digit tables, the digit reader and a fixed-width writer that every
// escape and number form of the code base uses (percent-encoding, JSON and Go-style escapes,
// %x formatting).
//
// Thread safety: all functions are pure.
#pragma once

#include <cstdint>
#include <string>

namespace base {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The digit for the low four bits of v.
constexpr char HexDigit(unsigned v, bool upper = false) {
  return (upper ? kHexDigitsUpper : kHexDigitsLower)[v & 0xF];
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the low `digits` hexadecimal digits of v, most significant first.
inline void AppendHex(std::string& out, uint64_t v, int digits, bool upper = false) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += HexDigit(static_cast<unsigned>(v >> shift), upper);
  }
}

}  // namespace base
