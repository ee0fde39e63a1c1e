/*
 * Builds the three token shapes as maps keyed by "scheme", adding "principal" and "credentials"
 * where the scheme uses them. StaticTokenManager wraps a token in a manager that returns its
 * stored token on every call.
 */
#include "orvane/auth/auth.h"

#include <utility>

namespace orvane::auth {
namespace {

class StaticManager final : public TokenManager {
 public:
  explicit StaticManager(Token token) : token_(std::move(token)) {}

  base::Result<Token> GetAuthToken(const base::Context&) override { return token_; }
  base::Result<bool> HandleSecurityException(
      const base::Context&, const Token&, const std::shared_ptr<const db::OrvaneError>&) override {
    // Answers false for every error without looking at the token or the error, in line with
    // TokenNeverChanges returning true.
    return false;
  }
  bool TokenNeverChanges() const override { return true; }

 private:
  const Token token_;
};

}  // namespace

Token NoAuth() { return Token{dbtype::Map{{"scheme", "none"}}}; }

Token BasicAuth(std::string user, std::string password) {
  return Token{dbtype::Map{
      {"scheme", "basic"}, {"principal", std::move(user)}, {"credentials", std::move(password)}}};
}

Token BearerAuth(std::string token) {
  return Token{dbtype::Map{{"scheme", "bearer"}, {"credentials", std::move(token)}}};
}

std::shared_ptr<TokenManager> StaticTokenManager(Token token) {
  return std::make_shared<StaticManager>(std::move(token));
}

}  // namespace orvane::auth
