// ASCII helpers for protocol texts (header names, schemes, keywords), where case folding is
// defined on ASCII letters only.
//
// Thread safety: all functions are pure.
#pragma once

#include <string_view>

namespace base {

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when a and b are equal ignoring the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace base
