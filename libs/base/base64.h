// Base64 in the standard alphabet with padding (RFC 4648 section 4), on OpenSSL's block coder.
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace base {

// The padded base64 text of data.
std::string Base64Encode(std::string_view data);

// Decodes padded standard base64. Anything else (a byte outside the alphabet, whitespace, a
// missing or misplaced "=") fails with "illegal base64 data at input byte N", N being the offset
// of the first byte that cannot be read.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
