/*
 * Exercises both version checks against a stub connection that reports only a fixed version and
 * server name. Notification filtering is checked through a table of configs and versions,
 * including the 5.1/5.2 boundary, an empty config and the disables-none setting. Session re-auth
 * is checked at versions on both sides of 5.1 and with a driver-level token. Refusals are also
 * checked for their exact message text.
 */
#include "orvane/internal/bolt/checks.h"

#include <gtest/gtest.h>

namespace orvane::bolt {
namespace {

// A connection that reports a version; nothing else is used by the checks.
class VersionOnly : public internal::db::Connection {
 public:
  explicit VersionOnly(db::ProtocolVersion v) : v_(v) {}
  db::ProtocolVersion Version() const override { return v_; }
  // Fixed name, so every refusal message in these tests contains "localhost:7687".
  std::string ServerName() const override { return "localhost:7687"; }

  // The checks call only Version and ServerName, so none of the overrides from here on run in
  // these tests. They return empty or default values, and those that must yield a handle return an
  // "unused" error.
  internal::db::TimePoint Birthdate() const override { return {}; }
  std::string Bookmark() const override { return {}; }
  base::Error Buffer(const base::Context&, const internal::db::StreamHandle&) override {
    return {};
  }
  void Close(const base::Context&) override {}
  std::string ConnId() const override { return {}; }
  base::Error Connect(const base::Context&, int, const internal::db::ReAuthToken&,
                      const std::string&, const std::optional<internal::db::RoutingContext>&,
                      const internal::db::NotificationConfig&) override {
    return {};
  }
  base::Result<std::shared_ptr<const db::Summary>> Consume(
      const base::Context&, const internal::db::StreamHandle&) override {
    // A null summary pointer, not an error.
    return std::shared_ptr<const db::Summary>();
  }
  void ForceReset(const base::Context&) override {}
  std::pair<std::shared_ptr<auth::TokenManager>, internal::auth::Token> GetCurrentAuth()
      const override {
    return {};
  }
  base::Result<internal::db::RoutingTable> GetRoutingTable(const base::Context&,
                                                           const internal::db::RoutingContext&,
                                                           const std::vector<std::string>&,
                                                           const std::string&,
                                                           const std::string&) override {
    return internal::db::RoutingTable{};
  }
  bool HasFailed() const override { return false; }
  internal::db::TimePoint IdleDate() const override { return {}; }
  bool IsAlive() const override { return true; }
  bool IsSsrEnabled() const override { return false; }
  base::Result<std::vector<std::string>> Keys(const internal::db::StreamHandle&) override {
    return std::vector<std::string>();
  }
  internal::db::NextResult Next(const base::Context&, const internal::db::StreamHandle&) override {
    return {};
  }
  base::Error ReAuth(const base::Context&, const internal::db::ReAuthToken&) override { return {}; }
  void Reset(const base::Context&) override {}
  void ResetAuth() override {}
  base::Result<internal::db::StreamHandle> Run(const base::Context&, const internal::db::Command&,
                                               const internal::db::TxConfig&) override {
    return base::New("unused");
  }
  base::Result<internal::db::StreamHandle> RunTx(const base::Context&, internal::db::TxHandle,
                                                 const internal::db::Command&) override {
    return base::New("unused");
  }
  std::string ServerVersion() const override { return {}; }
  void SetBoltLogger(std::shared_ptr<log::BoltLogger>) override {}
  void SetPinHomeDatabaseCallback(internal::db::PinHomeDatabaseCallback) override {}
  void Telemetry(telemetry::API, bool*) override {}
  base::Result<internal::db::TxHandle> TxBegin(const base::Context&, const internal::db::TxConfig&,
                                               bool) override {
    return base::New("unused");
  }
  base::Error TxCommit(const base::Context&, internal::db::TxHandle) override { return {}; }
  base::Error TxRollback(const base::Context&, internal::db::TxHandle) override { return {}; }

 private:
  db::ProtocolVersion v_;
};

TEST(ChecksTest, NotificationFilteringNeedsFiveTwo) {
  internal::db::NotificationConfig severity;
  severity.MinSev = "WARNING";
  internal::db::NotificationConfig none_disabled;
  // An empty category list with the second argument true sets DisablesNone. That alone counts as
  // filtering, so it is refused on 5.0.
  none_disabled.DisCats = notifications::NotificationDisabledCategories({}, true);
  internal::db::NotificationConfig classes;
  classes.DisClas = notifications::NotificationDisabledClassifications({"HINT"}, false);
  struct Case {
    internal::db::NotificationConfig config;
    db::ProtocolVersion v;
    bool refused;
  } cases[] = {
      {severity, {5, 1}, true}, {severity, {5, 2}, false}, {none_disabled, {5, 0}, true},
      {classes, {5, 1}, true},  {classes, {6, 0}, false},  {{}, {5, 0}, false},
  };
  for (const Case& c : cases) {
    base::Error err = checkNotificationFiltering(c.config, VersionOnly(c.v));
    // The streamed version identifies which row failed.
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.v.Major << "." << c.v.Minor;
    if (err) {
      // Every refusal in the table must carry this exact text. Only the server name comes from the
      // connection.
      EXPECT_EQ(err.Message(),
                "Server localhost:7687 does not support: notification filtering (requires least "
                "server v5.7)");
    }
  }
}

TEST(ChecksTest, SessionCredentialsNeedFiveOne) {
  // A null token manager is enough here, because checkReAuth reads nothing but FromSession.
  internal::db::ReAuthToken session{nullptr, /*FromSession=*/true, false};
  internal::db::ReAuthToken driver{nullptr, /*FromSession=*/false, false};
  EXPECT_EQ(checkReAuth(session, VersionOnly({5, 0})).Message(),
            "Server localhost:7687 does not support: session auth (requires least server v5.5)");
  // A non-empty error means refused: 4.4 fails because its major is below 5.
  EXPECT_TRUE(checkReAuth(session, VersionOnly({4, 4})));
  // Driver-level credentials pass on 5.0, where the session token above is refused.
  EXPECT_FALSE(checkReAuth(driver, VersionOnly({5, 0})));
  EXPECT_FALSE(checkReAuth(session, VersionOnly({5, 1})));
  EXPECT_FALSE(checkReAuth(session, VersionOnly({6, 0})));
}

}  // namespace
}  // namespace orvane::bolt
