#include "libs/base/base64.h"

#include <openssl/evp.h>

#include "libs/base/format.h"

namespace base {
namespace {

// OpenSSL's block functions take an int length; larger inputs go through in pieces of this many
// bytes (a multiple of 3, so that only the last piece can need padding).
constexpr size_t kEncodeChunk = 3 << 20;

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

Error Illegal(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.resize((data.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock ends with a NUL
  size_t written = 0;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kEncodeChunk);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n)));
    data.remove_prefix(n);
  }
  out.resize(written);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // OpenSSL skips surrounding whitespace and reads "=" loosely, so the text is checked here and
  // handed over only when it is exactly groups of four alphabet bytes with at most "==" at the end.
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  const size_t body = text.size() - padding;
  for (size_t i = 0; i < body; ++i) {
    if (!InAlphabet(text[i])) return Illegal(i);
  }
  if (text.size() % 4 != 0) return Illegal(padding > 0 ? body : text.size() / 4 * 4);
  std::string out;
  out.resize(text.size() / 4 * 3);
  size_t decoded = 0;
  while (decoded / 3 * 4 < text.size()) {
    const size_t offset = decoded / 3 * 4;
    const size_t n = std::min(text.size() - offset, kEncodeChunk / 3 * 4);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + decoded),
                                    reinterpret_cast<const unsigned char*>(text.data() + offset),
                                    static_cast<int>(n));
    if (got < 0) return Illegal(offset);
    decoded += static_cast<size_t>(got);
  }
  // EVP_DecodeBlock counts the padded positions as zero bytes.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace base
