// Token: the authentication entries ("scheme", "principal", "credentials", ...) a connection sends
// when it logs in. The "credentials" entry is secret and is never logged.
//
// Thread safety: plain values.
#pragma once

#include "orvane/dbtype/value.h"

namespace orvane::internal::auth {

struct Token {
  dbtype::Map Tokens;
  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace orvane::internal::auth
