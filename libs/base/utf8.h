// UTF-8 helpers with Go's rules: invalid sequences decode as U+FFFD with width 1.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t width;   // bytes consumed; 0 only for empty input
};

// Decodes the first code point of s.
DecodedRune DecodeRune(std::string_view s);
// True when s is entirely valid UTF-8 (no surrogates, no overlong forms).
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of r (kRuneError for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// Number of code points in s (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Replaces every invalid sequence by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace base
