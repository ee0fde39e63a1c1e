/*
 * Caches one token from a provider behind a racing mutex whose TryLock gives up when the caller's
 * context ends. GetAuthToken fetches under that lock when nothing is cached or the clock is
 * strictly past the expiry. HandleSecurityException clears the cache for the two handled codes,
 * but only when the rejected token is the cached one, so the next GetAuthToken refetches.
 */
#include "orvane/auth/bearer_token_manager.h"

#include <set>
#include <string>
#include <utility>

#include "orvane/internal/racing/mutex.h"

namespace orvane::auth {
namespace {

class ExpiringTokenManager final : public TokenManager {
 public:
  ExpiringTokenManager(ExpiringTokenProvider provider, WallClock now)
      : provider_(std::move(provider)), now_(std::move(now)), mutex_(racing::NewMutex()) {}

  base::Result<Token> GetAuthToken(const base::Context& ctx) override {
    if (!mutex_->TryLock(ctx)) {
      return base::Make<racing::LockTimeoutError>(
          "could not acquire lock in time when getting token in orvaneAuthTokenManager");
    }
    // No expiration means the token never expires. The strict comparison keeps a token serving at
    // the exact instant it expires.
    if (!token_ || (expiration_ && now_() > *expiration_)) {
      // The provider runs while the lock is held, so concurrent callers wait for this one fetch
      // instead of each fetching.
      base::Result<ExpiringToken> fresh = provider_(ctx);
      if (!fresh.ok()) {
        // Each return path must release the lock. A failure leaves the cache as it was, so the
        // next call tries again.
        mutex_->Unlock();
        return fresh.error();
      }
      token_ = std::move(fresh->token);
      expiration_ = fresh->expiration;
    }
    // The copy is taken under the lock, since another caller may replace token_ once it is
    // released.
    Token token = *token_;
    mutex_->Unlock();
    return token;
  }

  base::Result<bool> HandleSecurityException(
      const base::Context& ctx, const Token& token,
      const std::shared_ptr<const db::OrvaneError>& err) override {
    // A null error or an unhandled code returns false before locking, so it never fails on an
    // ended context.
    if (!err || !handled_codes_.contains(err->Code)) return false;
    if (!mutex_->TryLock(ctx)) {
      return base::Make<racing::LockTimeoutError>(
          "could not acquire lock in time when handling security exception in "
          "orvaneAuthTokenManager");
    }
    // A different cached token was already refreshed by another caller and stays.
    if (token_ && *token_ == token) token_.reset();
    mutex_->Unlock();
    return true;
  }

 private:
  const ExpiringTokenProvider provider_;
  const WallClock now_;
  const std::set<std::string, std::less<>> handled_codes_ = {
      "Orv.ClientError.Security.TokenExpired", "Orv.ClientError.Security.Unauthorized"};
  std::unique_ptr<racing::Mutex> mutex_;
  // Guarded by mutex_.
  std::optional<Token> token_;
  std::optional<std::chrono::system_clock::time_point> expiration_;
};

}  // namespace

std::shared_ptr<TokenManager> BearerTokenManager(ExpiringTokenProvider provider, WallClock now) {
  // A null clock falls back to the system clock.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  return std::make_shared<ExpiringTokenManager>(std::move(provider), std::move(now));
}

}  // namespace orvane::auth
