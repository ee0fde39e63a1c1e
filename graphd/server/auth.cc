/*
 * Checks a caller's login against a user table keyed by name and a list of bearer tokens,
 * answering the user's name, roles and write access or an AuthFailure. Basic, bearer and none
 * logins that find no match fall through to the accept-any switch, which lets them in under the
 * principal's name and that user's entry if there is one. Any other scheme is refused outright.
 */
#include "graphd/server/auth.h"

#include <openssl/crypto.h>

namespace graphd::server {
namespace {

constexpr char kUnauthorized[] = "Orv.ClientError.Security.Unauthorized";
constexpr char kTokenExpired[] = "Orv.ClientError.Security.TokenExpired";

// The length test comes first because CRYPTO_memcmp compares a fixed count of bytes; for that
// length it takes the same time whatever the content.
bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Error Refused() {
  return base::Make<AuthFailure>(kUnauthorized,
                                 "The client is unauthorized due to authentication failure.");
}

AuthenticatedUser Known(const UserEntry& user) {
  return AuthenticatedUser{user.name, user.roles, user.can_write};
}

}  // namespace

// Keys are user names; when two entries share a name, emplace keeps the first.
Authenticator::Authenticator(std::vector<UserEntry> users, std::vector<TokenEntry> tokens,
                             bool accept_any, std::function<Clock::time_point()> now)
    : tokens_(std::move(tokens)), accept_any_(accept_any), now_(std::move(now)) {
  for (UserEntry& u : users) {
    std::string name = u.name;
    users_.emplace(std::move(name), std::move(u));
  }
}

base::Result<AuthenticatedUser> Authenticator::Authenticate(const std::string& scheme,
                                                            const std::string& principal,
                                                            const std::string& credentials) const {
  if (scheme == "basic") {
    auto it = users_.find(principal);
    if (it != users_.end() && SecretEquals(it->second.password, credentials)) {
      return Known(it->second);
    }
  } else if (scheme == "bearer") {
    // Tokens are tried in list order and the first match decides; a token whose expiry equals the
    // current instant already counts as expired.
    for (const TokenEntry& t : tokens_) {
      if (!SecretEquals(t.token, credentials)) continue;
      if (t.expires && now_() >= *t.expires) {
        return base::Error(base::Make<AuthFailure>(kTokenExpired, "The token has expired."));
      }
      // A token names its user; a user absent from the list gets no roles and full access.
      auto it = users_.find(t.user);
      if (it != users_.end()) return Known(it->second);
      return AuthenticatedUser{t.user, {}, true};
    }
  } else if (scheme != "none") {
    return Refused();
  }
  if (accept_any_) {
    // Any credentials are let in; a named caller keeps the name and roles it has here, if any.
    auto it = users_.find(principal);
    if (it != users_.end()) return Known(it->second);
    return AuthenticatedUser{principal, {}, true};
  }
  return Refused();
}

}  // namespace graphd::server
