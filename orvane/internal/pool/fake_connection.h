// Test doubles for the pool and the code that makes connections: FakeConnection (a connection
// whose health, reset, re-auth and log-in behaviour a test sets), FakeConnector (the pool's connect
// function, answering per server with scripted failures or new fake connections) and FakeClock.
//
// Thread safety: the knobs and counters of FakeConnection are atomic, because the pool marks
// connections for re-authentication from other threads; FakeConnector and FakeClock may be used
// from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/internal/db/connection.h"
#include "orvane/internal/pool/pool.h"

namespace orvane::pool::testing {

using internal::db::TimePoint;

class FakeClock {
 public:
  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  // Far from the epoch, so that ages computed before "now" stay positive.
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(24 * 365)).count()};
};

class FakeConnection : public internal::db::Connection, public internal::db::DatabaseSelector {
 public:
  FakeConnection(std::string server_name, std::string conn_id, TimePoint born)
      : server_name_(std::move(server_name)), conn_id_(std::move(conn_id)), born_(born) {
    idle_ns_ = born.time_since_epoch().count();
  }

  // Knobs.
  std::atomic<bool> alive{true};
  std::atomic<bool> failed{false};
  std::atomic<bool> ssr_enabled{false};
  std::atomic<bool> reset_kills{false};         // Reset and ForceReset break the connection
  std::atomic<bool> reset_keeps_failed{false};  // Reset leaves the failure recorded
  base::Error reauth_error;                     // set before lending
  std::string database;
  std::shared_ptr<orvane::auth::TokenManager> manager;
  base::Error connect_error;  // the answer of Connect

  // What the pool did.
  std::atomic<int> force_resets{0};
  std::atomic<int> resets{0};
  std::atomic<int> reauths{0};
  std::atomic<int> closes{0};
  std::atomic<bool> auth_stale{false};
  std::atomic<bool> has_bolt_logger{false};
  int connected_minor = -1;
  std::string connected_user_agent;
  std::optional<internal::db::RoutingContext> connected_routing_context;

  void SetIdleDate(TimePoint t) { idle_ns_ = t.time_since_epoch().count(); }

  TimePoint Birthdate() const override { return born_; }
  TimePoint IdleDate() const override {
    return TimePoint(std::chrono::nanoseconds(idle_ns_.load()));
  }
  std::string ServerName() const override { return server_name_; }
  std::string ConnId() const override { return conn_id_; }
  bool IsAlive() const override { return alive.load() && closes.load() == 0; }
  bool HasFailed() const override { return failed.load(); }
  bool IsSsrEnabled() const override { return ssr_enabled.load(); }
  void SetBoltLogger(std::shared_ptr<log::BoltLogger> logger) override {
    has_bolt_logger = logger != nullptr;
  }
  void ForceReset(const base::Context&) override {
    ++force_resets;
    if (reset_kills) alive = false;
  }
  void Reset(const base::Context&) override {
    ++resets;
    if (reset_kills) alive = false;
    if (!reset_keeps_failed) failed = false;
  }
  base::Error ReAuth(const base::Context&, const internal::db::ReAuthToken&) override {
    ++reauths;
    auth_stale = false;
    return reauth_error;
  }
  void ResetAuth() override { auth_stale = true; }
  std::pair<std::shared_ptr<orvane::auth::TokenManager>, internal::auth::Token> GetCurrentAuth()
      const override {
    return {manager, {}};
  }
  void Close(const base::Context&) override { ++closes; }
  // Records the log-in's arguments and answers with connect_error.
  base::Error Connect(const base::Context&, int minor, const internal::db::ReAuthToken&,
                      const std::string& user_agent,
                      const std::optional<internal::db::RoutingContext>& routing_context,
                      const internal::db::NotificationConfig&) override {
    connected_minor = minor;
    connected_user_agent = user_agent;
    connected_routing_context = routing_context;
    return connect_error;
  }
  std::string Database() const override { return database; }
  void SelectDatabase(const std::string& db) override { database = db; }

  // The rest of the contract is not used by the pool.
  std::string Bookmark() const override { return {}; }
  base::Error Buffer(const base::Context&, const internal::db::StreamHandle&) override {
    return Unused();
  }

  base::Result<std::shared_ptr<const orvane::db::Summary>> Consume(
      const base::Context&, const internal::db::StreamHandle&) override {
    return Unused();
  }
  base::Result<internal::db::RoutingTable> GetRoutingTable(const base::Context&,
                                                           const internal::db::RoutingContext&,
                                                           const std::vector<std::string>&,
                                                           const std::string&,
                                                           const std::string&) override {
    return Unused();
  }
  base::Result<std::vector<std::string>> Keys(const internal::db::StreamHandle&) override {
    return Unused();
  }
  internal::db::NextResult Next(const base::Context&, const internal::db::StreamHandle&) override {
    return {std::nullopt, nullptr, Unused()};
  }
  base::Result<internal::db::StreamHandle> Run(const base::Context&, const internal::db::Command&,
                                               const internal::db::TxConfig&) override {
    return Unused();
  }
  base::Result<internal::db::StreamHandle> RunTx(const base::Context&, internal::db::TxHandle,
                                                 const internal::db::Command&) override {
    return Unused();
  }
  std::string ServerVersion() const override { return "graphd"; }
  void SetPinHomeDatabaseCallback(internal::db::PinHomeDatabaseCallback) override {}
  void Telemetry(telemetry::API, bool*) override {}
  base::Result<internal::db::TxHandle> TxBegin(const base::Context&, const internal::db::TxConfig&,
                                               bool) override {
    return Unused();
  }
  base::Error TxCommit(const base::Context&, internal::db::TxHandle) override { return Unused(); }
  base::Error TxRollback(const base::Context&, internal::db::TxHandle) override { return Unused(); }
  orvane::db::ProtocolVersion Version() const override { return {5, 8}; }

 private:
  static base::Error Unused() { return base::New("not used by the pool"); }

  const std::string server_name_;
  const std::string conn_id_;
  const TimePoint born_;
  std::atomic<int64_t> idle_ns_;
};

// The pool's connect function. Each server answers from its script first (one entry per call: an
// error, or empty for a new connection) and with a new connection once the script is used up.
class FakeConnector {
 public:
  explicit FakeConnector(const FakeClock& clock) : clock_(clock) {}

  internal::db::ConnectFunc Function() {
    return [this](const base::Context&, const std::string& server, const internal::db::ReAuthToken&,
                  internal::db::ConnectionErrorListener*,
                  std::shared_ptr<log::BoltLogger>) -> base::Result<ConnectionPtr> {
      std::lock_guard lock(mu_);
      calls_.push_back(server);
      auto& script = scripts_[server];
      if (!script.empty()) {
        base::Error err = script.front();
        script.pop_front();
        if (err) return err;
      }
      auto conn = std::make_shared<FakeConnection>(
          server, server + "#" + std::to_string(made_.size() + 1), clock_.Now());
      conn->ssr_enabled = next_ssr_enabled_;
      made_.push_back(conn);
      return ConnectionPtr(conn);
    };
  }

  // The next connects to `server` answer with these errors (empty: success).
  void Script(const std::string& server, std::vector<base::Error> answers) {
    std::lock_guard lock(mu_);
    for (auto& e : answers) scripts_[server].push_back(std::move(e));
  }
  void SetSsrEnabled(bool on) {
    std::lock_guard lock(mu_);
    next_ssr_enabled_ = on;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::shared_ptr<FakeConnection>> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  const FakeClock& clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<base::Error>> scripts_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<FakeConnection>> made_;
  bool next_ssr_enabled_ = false;
};

}  // namespace orvane::pool::testing
