// A URL reader with the acceptance rules of the common Go-style parser, for the validator's
// checks: it yields the lower-cased scheme and the authority (host and optional port, without
// user information). Characters that RFC 3986 reserves but such parsers accept in paths, like
// the braces of a "/{z}/{x}/{y}" tile template, are accepted.
//
// Thread safety: pure.
#pragma once

#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace kiv::config {

struct URLParts {
  std::string scheme;  // lower case; empty when the text has none
  std::string host;    // host[:port]; empty when there is no authority
};

// Fails with texts such as `parse "http://[::1": missing ']' in host`.
base::Result<URLParts> ParseURL(std::string_view raw);

}  // namespace kiv::config
