// Every connection class against graphd capped at its version: the same behaviour through the
// Connection contract, whichever protocol version the handshake agrees on.
#include <gtest/gtest.h>

#include "orvane/auth/auth.h"
#include "orvane/db/errors.h"
#include "orvane/internal/bolt/handshake.h"
#include "orvane/internal/connector/connector.h"
#include "orvane/servertest/graphd_fixture.h"

namespace orvane::servertest {
namespace {

using internal::db::Command;
using internal::db::Connection;
using internal::db::NextResult;
using internal::db::TxConfig;

// One background context shared by every call in these tests.
const base::Context kBg = base::Background();

// Formats a version as major.minor, for example 4.2; the suite names below remove the dot.
std::string Name(graphd::server::BoltVersion v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// Each parameter starts its own GraphdServer capped at that version, so the handshake can agree on
// no higher version.
class ConnectionClassTest : public ::testing::TestWithParam<graphd::server::BoltVersion> {
 protected:
  // Asserts the server started, then connects with the kiv credentials, without encryption,
  // through the client's connection classes and keeps that one connection for the test. A failed
  // ASSERT here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    ASSERT_FALSE(server_.Address().empty());
    internal::db::Connector settings;
    settings.SkipEncryption = true;
    settings.Config = std::make_shared<config::Config>();
    connector_ = std::make_unique<connector::Connector>(settings, bolt::ClientConnectionClasses());
    auto conn = connector_->Connect(kBg, server_.Address(),
                                    {auth::StaticTokenManager(auth::BasicAuth("kiv", "secret"))},
                                    nullptr, nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = *conn;
    // Versions from 4 on name the database; 3 uses the server's default one, also kiv.
    if (auto* selector = dynamic_cast<internal::db::DatabaseSelector*>(conn_.get())) {
      selector->SelectDatabase("kiv");
    }
  }
  // conn_ is null when SetUp failed before connecting, hence the check.
  void TearDown() override {
    if (conn_) conn_->Close(kBg);
  }

  // Reads until the stream ends or fails, collecting each first value as an int64 or -1 for any
  // other type. It hands back the final summary through sum when asked; an error fails the test
  // but still ends the loop.
  std::vector<int64_t> Drain(const internal::db::StreamHandle& s,
                             std::shared_ptr<const db::Summary>* sum = nullptr) {
    std::vector<int64_t> out;
    for (;;) {
      NextResult n = conn_->Next(kBg, s);
      EXPECT_FALSE(n.Err) << n.Err.Message();
      if (n.Err || !n.Record) {
        if (sum) *sum = n.Summary;
        return out;
      }
      const int64_t* v = n.Record->Values[0].Get<int64_t>();
      out.push_back(v ? *v : -1);
    }
  }

  // Declared first, so it is destroyed last, after the connector and the connection that talk to
  // it.
  GraphdServer server_{GetParam()};
  std::unique_ptr<connector::Connector> connector_;
  std::shared_ptr<Connection> conn_;
};

// The agreed version equals the cap, and only major versions 4 and up implement DatabaseSelector.
TEST_P(ConnectionClassTest, AgreesOnTheCappedVersion) {
  EXPECT_EQ(conn_->Version().Major, GetParam().major);
  EXPECT_EQ(conn_->Version().Minor, GetParam().minor);
  EXPECT_EQ(dynamic_cast<internal::db::DatabaseSelector*>(conn_.get()) != nullptr,
            GetParam().major >= 4);
}

// Creates three rows, then opens an ordered query and reads one record before running a second
// query on the same connection. The first stream must still yield 2 and 3, and its summary carries
// the capped major version.
TEST_P(ConnectionClassTest, AutoCommitResultsAndTheOneLeftOpen) {
  auto rows =
      conn_->Run(kBg, Command{"CREATE (:Row {n: 1}), (:Row {n: 2}), (:Row {n: 3})"}, TxConfig{});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE(conn_->Consume(kBg, *rows).ok());
  auto first =
      conn_->Run(kBg, Command{"MATCH (r:Row) RETURN r.n AS n ORDER BY n", {}, 2}, TxConfig{});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*conn_->Keys(*first), std::vector<std::string>{"n"});
  ASSERT_TRUE(conn_->Next(kBg, *first).Record);
  // A second query while the first is unread: the first keeps the rest of its records.
  auto second = conn_->Run(kBg, Command{"RETURN 7 AS n"}, TxConfig{});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  std::shared_ptr<const db::Summary> sum;
  EXPECT_EQ(Drain(*first, &sum), (std::vector<int64_t>{2, 3}));
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->Major, GetParam().major);
  EXPECT_EQ(Drain(*second), std::vector<int64_t>{7});
}

TEST_P(ConnectionClassTest, TransactionCommitsWithABookmark) {
  // A commit reports success as an empty error, after which the connection holds a non-empty
  // bookmark and a new auto-commit query sees the created node.
  auto tx = conn_->TxBegin(kBg, TxConfig{}, /*sync_messages=*/false);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto created = conn_->RunTx(kBg, *tx, Command{"CREATE (:Kiv {v: 1}) RETURN 1 AS n"});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_FALSE(conn_->TxCommit(kBg, *tx));
  EXPECT_FALSE(conn_->Bookmark().empty());
  auto read = conn_->Run(kBg, Command{"MATCH (k:Kiv) RETURN k.v AS n"}, TxConfig{});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Drain(*read), std::vector<int64_t>{1});
}

// A misspelled keyword fails as a server error and leaves the connection failed until Reset, after
// which it is alive and runs queries again.
TEST_P(ConnectionClassTest, FailureUntilReset) {
  auto bad = conn_->Run(kBg, Command{"RETRUN 1"}, TxConfig{});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(base::As<db::OrvaneError>(bad.error()), nullptr) << bad.error().Message();
  EXPECT_TRUE(conn_->HasFailed());
  conn_->Reset(kBg);
  EXPECT_FALSE(conn_->HasFailed());
  EXPECT_TRUE(conn_->IsAlive());
  auto good = conn_->Run(kBg, Command{"RETURN 1 AS n"}, TxConfig{});
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(Drain(*good), std::vector<int64_t>{1});
}

TEST_P(ConnectionClassTest, ZonedDateTimeTravelsBothWays) {
  // A date-time in the named zone Europe/Berlin goes out as a parameter and must come back equal,
  // which checks encoding and decoding for each version.
  const dbtype::DateTime berlin(1'700'000'000, 123, *dbtype::Zone::Named("Europe/Berlin"));
  auto s = conn_->Run(kBg, Command{"RETURN $t AS t", {{"t", berlin}}}, TxConfig{});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  NextResult n = conn_->Next(kBg, *s);
  ASSERT_TRUE(n.Record) << n.Err.Message();
  EXPECT_EQ(n.Record->Values[0], dbtype::Value(berlin));
}

TEST_P(ConnectionClassTest, RoutingTableNamesTheServer) {
  // The routing context names the server's own address, and the single server lists that address
  // as router, reader and writer with a positive time to live; the call leaves the connection
  // usable.
  auto table = conn_->GetRoutingTable(kBg, {{"address", server_.Address()}}, {}, "", "");
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_GT(table->TimeToLive, 0);
  EXPECT_EQ(table->Routers, std::vector<std::string>{server_.Address()});
  EXPECT_EQ(table->Readers, std::vector<std::string>{server_.Address()});
  EXPECT_EQ(table->Writers, std::vector<std::string>{server_.Address()});
  EXPECT_TRUE(conn_->IsAlive());
  EXPECT_FALSE(conn_->HasFailed());
}

INSTANTIATE_TEST_SUITE_P(Versions, ConnectionClassTest,
                         ::testing::Values(graphd::server::BoltVersion{3, 0},
                                           graphd::server::BoltVersion{4, 2},
                                           graphd::server::BoltVersion{4, 3},
                                           graphd::server::BoltVersion{4, 4},
                                           graphd::server::BoltVersion{5, 8}),
                         [](const auto& info) {
                           // Turns 4.2 into Bolt42: erase drops the one dot that Name puts between
                           // major and minor.
                           std::string name = "Bolt" + Name(info.param);
                           name.erase(name.find('.'), 1);
                           return name;
                         });

}  // namespace
}  // namespace orvane::servertest
