// Small doubles for tests of the connections: a token manager with a token the test can change,
// and an error listener that records what it is told (and may answer with an error).
//
// Thread safety: each locks itself; tests read the recordings once the connection is idle.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/auth/token_manager.h"
#include "orvane/internal/db/pool.h"

namespace orvane::bolt::testing {

class FakeTokenManager : public auth::TokenManager {
 public:
  explicit FakeTokenManager(dbtype::Map tokens) : token_{std::move(tokens)} {}

  base::Result<internal::auth::Token> GetAuthToken(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++calls;
    if (error) return error;
    return token_;
  }
  base::Result<bool> HandleSecurityException(
      const base::Context&, const internal::auth::Token&,
      const std::shared_ptr<const db::OrvaneError>&) override {
    return false;
  }
  void Set(dbtype::Map tokens) {
    std::lock_guard lock(mu_);
    token_.Tokens = std::move(tokens);
  }
  bool TokenNeverChanges() const override { return fixed; }

  base::Error error;  // returned by GetAuthToken when set
  int calls = 0;
  bool fixed = false;  // claims a token that never changes

 private:
  std::mutex mu_;
  internal::auth::Token token_;
};

// "basic" credentials of a user.
inline dbtype::Map BasicAuth(const std::string& user, const std::string& password) {
  return dbtype::Map{{"scheme", "basic"}, {"principal", user}, {"credentials", password}};
}

class RecordingListener : public internal::db::ConnectionErrorListener {
 public:
  base::Error OnOrvaneError(const base::Context&, internal::db::Connection&,
                            const std::shared_ptr<const db::OrvaneError>& err) override {
    std::lock_guard lock(mu_);
    server_errors.push_back(err->Code);
    return answer;
  }
  void OnIoError(const base::Context&, internal::db::Connection&, const base::Error& err) override {
    std::lock_guard lock(mu_);
    io_errors.push_back(err.Message());
  }
  void OnDialError(const base::Context&, const std::string& address,
                   const base::Error& err) override {
    std::lock_guard lock(mu_);
    dial_errors.push_back(address + ": " + err.Message());
  }

  base::Error answer;  // what OnOrvaneError returns
  std::vector<std::string> server_errors;
  std::vector<std::string> io_errors;
  std::vector<std::string> dial_errors;

 private:
  std::mutex mu_;
};

}  // namespace orvane::bolt::testing
