// BearerTokenManager: a token manager over a provider of expiring tokens (typically bearer tokens
// from an identity provider). The token is fetched on first use and again once its expiry time has
// passed, or after the server rejected the cached token as expired or unauthorized.
//
// Thread safety: shared by every connection of a driver. The cached token is read and replaced only
// under a lock whose wait honours the caller's Context, and the provider runs under that lock, so
// concurrent callers wait for one refresh.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "libs/base/context.h"
#include "libs/base/result.h"
#include "orvane/auth/auth.h"
#include "orvane/auth/token_manager.h"

namespace orvane::auth {

// A token and the moment it expires; no expiry means it never does.
struct ExpiringToken {
  Token token;
  std::optional<std::chrono::system_clock::time_point> expiration;
};

using ExpiringTokenProvider = std::function<base::Result<ExpiringToken>(const base::Context& ctx)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// `now` replaces the system clock (tests). A token counts as expired only strictly after its
// expiry time. The handled server codes are "Orv.ClientError.Security.TokenExpired" and
// "Orv.ClientError.Security.Unauthorized".
std::shared_ptr<TokenManager> BearerTokenManager(ExpiringTokenProvider provider,
                                                 WallClock now = nullptr);

}  // namespace orvane::auth
