/*
 * Decodes and encodes UTF-8 one code point at a time. ValidUTF8, RuneCount and ToValidUTF8 all
 * walk the text by DecodeRune's width, which relies on every invalid sequence in non-empty input
 * consuming exactly one byte.
 */
#include "libs/base/utf8.h"

namespace base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are not accepted as lead bytes, since they could only start overlong two-byte
  // forms. Lead bytes above 0xF4 would start values beyond 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence fails with width 1, for example a three-byte lead followed by only one
  // byte.
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong three- and four-byte forms, such as a three-byte encoding of a value
  // below 0x800. Surrogates and values past 0x10FFFF are rejected too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Width 1 separates a decoding error from a correctly encoded U+FFFD, which decodes with width
    // 3 and is valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Unencodable values are replaced first, so every branch below writes a well-formed sequence.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Width is never 0 here, because s.substr(i) is non-empty while i < s.size().
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    // Each invalid byte becomes one U+FFFD; valid sequences are copied byte for byte.
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

}  // namespace base
