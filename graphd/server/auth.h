// Authentication of graphd's callers: users with passwords and roles, bearer tokens mapped to
// users (optionally expiring, and carrying the user's access level), and a switch that accepts any credentials (for deployments that
// authenticate with "none", which arrives as basic with an empty principal).
//
// Authenticate answers the authenticated user, or an AuthFailure carrying the status code the
// client expects ("Orv.ClientError.Security.Unauthorized", "...TokenExpired"). Passwords and
// tokens are compared in constant time and never appear in any error or log text.
//
// Thread safety: immutable after construction; Authenticate may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"

namespace graphd::server {

struct UserEntry {
  std::string name;
  std::string password;
  std::vector<std::string> roles;
  bool can_write = true;  // false ("access: read"): updating statements are forbidden
};

struct TokenEntry {
  std::string token;
  std::string user;
  std::optional<std::chrono::system_clock::time_point> expires;
};

struct AuthenticatedUser {
  std::string name;
  std::vector<std::string> roles;
  bool can_write = true;
};

// The failure of a login: a Bolt status code and its message.
class AuthFailure final : public base::ErrorObject {
 public:
  AuthFailure(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
  std::string message_;
};

class Authenticator {
 public:
  using Clock = std::chrono::system_clock;

  Authenticator(std::vector<UserEntry> users, std::vector<TokenEntry> tokens, bool accept_any,
                std::function<Clock::time_point()> now = Clock::now);

  // scheme "basic" (principal + credentials), "bearer" (credentials) or "none".
  base::Result<AuthenticatedUser> Authenticate(const std::string& scheme,
                                               const std::string& principal,
                                               const std::string& credentials) const;

 private:
  std::unordered_map<std::string, UserEntry> users_;
  std::vector<TokenEntry> tokens_;
  bool accept_any_;
  std::function<Clock::time_point()> now_;
};

}  // namespace graphd::server
