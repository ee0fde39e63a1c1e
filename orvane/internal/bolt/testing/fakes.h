// Small doubles for tests of the connections: a token manager with a token the test can change,
// an error listener that records what it is told (and may answer with an error), and a logger that
// keeps every line with its level.
//
// Thread safety: each locks itself; tests read the recordings once the connection is idle.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/format.h"
#include "orvane/auth/token_manager.h"
#include "orvane/internal/db/pool.h"
#include "orvane/log/log.h"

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

  base::Error error;  // returned by GetAuthToken when set
  int calls = 0;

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
  void OnIoError(const base::Context&, internal::db::Connection&,
                 const base::Error& err) override {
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

class RecordingLogger : public log::Logger {
 public:
  void Error(std::string_view name, std::string_view id, const base::Error& err) override {
    Add("error", name, id, err.Message());
  }
  void WarnArgs(std::string_view name, std::string_view id, std::string_view format,
                std::span<const base::FormatArg> args) override {
    Add("warn", name, id, base::SprintfArgs(format, args));
  }
  void InfoArgs(std::string_view name, std::string_view id, std::string_view format,
                std::span<const base::FormatArg> args) override {
    Add("info", name, id, base::SprintfArgs(format, args));
  }
  void DebugArgs(std::string_view name, std::string_view id, std::string_view format,
                 std::span<const base::FormatArg> args) override {
    Add("debug", name, id, base::SprintfArgs(format, args));
  }

  // Lines as "<level> <component>: <text>".
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, std::string_view name, std::string_view, const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(name) + ": " + text);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvane::bolt::testing
