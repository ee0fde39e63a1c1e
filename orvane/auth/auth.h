// The authentication tokens a driver or session logs in with, and the static token manager that
// always hands out one of them.
//
// A token's "credentials" entry is secret: it is sent to the server and nowhere else (no log line,
// no error text).
//
// Thread safety: tokens are plain values; a static manager may be shared by any threads.
#pragma once

#include <memory>
#include <string>

#include "orvane/auth/token_manager.h"
#include "orvane/internal/auth/token.h"

namespace orvane::auth {

using Token = internal::auth::Token;

// {"scheme": "none"}.
Token NoAuth();
// {"scheme": "basic", "principal": user, "credentials": password}.
Token BasicAuth(std::string user, std::string password);
// {"scheme": "bearer", "credentials": token}.
Token BearerAuth(std::string token);

// The manager of a fixed token: GetAuthToken returns it, HandleSecurityException answers false.
std::shared_ptr<TokenManager> StaticTokenManager(Token token);

}  // namespace orvane::auth
