// TokenManager: the source of the token a connection logs in with.
//
// Thread safety: one manager serves every connection of a driver; implementations allow calls from
// several threads at once.
#pragma once

#include <memory>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/db/errors.h"
#include "orvane/internal/auth/token.h"

namespace orvane::auth {

class TokenManager {
 public:
  virtual ~TokenManager() = default;

  // The token to authenticate with now.
  virtual base::Result<internal::auth::Token> GetAuthToken(const base::Context& ctx) = 0;

  // Called by the pool when a server error whose code begins with "Orv.ClientError.Security."
  // arrives on a connection that logged in with `token`; true makes the error retriable.
  virtual base::Result<bool> HandleSecurityException(
      const base::Context& ctx, const internal::auth::Token& token,
      const std::shared_ptr<const db::OrvaneError>& err) = 0;

  // True when GetAuthToken always returns the same token: a connection logged in through this
  // manager then never needs to ask it again before it is lent.
  virtual bool TokenNeverChanges() const { return false; }
};

}  // namespace orvane::auth
