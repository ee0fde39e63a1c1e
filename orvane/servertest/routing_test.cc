// Routing drivers ("orvane://") over real sockets: against one graphd, which names itself as
// router, reader and writer, on each protocol version; and against scripted peers on their own
// loopback ports for what a single server cannot show.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/auth/auth.h"
#include "orvane/db/errors.h"
#include "orvane/driver.h"
#include "orvane/internal/bolt/testing/peer.h"
#include "orvane/servertest/graphd_fixture.h"

namespace orvane::servertest {
namespace {

using bolt::testing::Answer;
using bolt::testing::Fail;
using bolt::testing::Ok;
using bolt::testing::PeerOptions;
using bolt::testing::Rows;
using bolt::testing::ScriptedPeer;

const base::Context kBg = base::Background();

std::shared_ptr<Driver> Routing(const std::string& address,
                                const std::vector<Configurer>& configurers = {}) {
  auto driver = NewDriver("orvane://" + address,
                          auth::StaticTokenManager(auth::BasicAuth("kiv", "secret")), configurers);
  EXPECT_TRUE(driver.ok()) << driver.error().Message();
  return driver.ok() ? *driver : nullptr;
}

// Runs an auto-commit query and collects its records' first values.
base::Result<std::vector<int64_t>> RunIn(Driver& driver, AccessMode mode, const std::string& db,
                                         const std::string& query) {
  SessionConfig config;
  config.AccessMode = mode;
  config.DatabaseName = db;
  std::shared_ptr<Session> session = driver.NewSession(kBg, config);
  auto result = session->Run(kBg, query, {}, {});
  // The session is closed on every path and its close result is ignored, so a failed run reports
  // only the run's own error.
  if (!result.ok()) {
    (void)session->Close(kBg);
    return result.error();
  }
  auto records = (*result)->Collect(kBg);
  (void)session->Close(kBg);
  if (!records.ok()) return records.error();
  std::vector<int64_t> out;
  for (const db::Record& r : *records) {
    const int64_t* v = r.Values[0].Get<int64_t>();
    // A first value that is not an int64 becomes -1.
    out.push_back(v ? *v : -1);
  }
  return out;
}

// Each test builds its own GraphdServer, so nodes written under one version are not seen under
// another.
class GraphdRoutingTest : public ::testing::TestWithParam<graphd::server::BoltVersion> {};

TEST_P(GraphdRoutingTest, WritesAndReadsThroughTheTable) {
  GraphdServer server(GetParam());
  ASSERT_FALSE(server.Address().empty());
  auto driver = Routing(server.Address());
  ASSERT_NE(driver, nullptr);
  auto wrote = RunIn(*driver, AccessModeWrite, "", "CREATE (:Kiv {v: 5}) RETURN 5 AS n");
  ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
  auto read = RunIn(*driver, AccessModeRead, "", "MATCH (k:Kiv) RETURN k.v AS n");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, std::vector<int64_t>{5});
  // The database is named explicitly only from version 4 on.
  if (GetParam().major >= 4) {
    auto named = RunIn(*driver, AccessModeRead, "kiv", "MATCH (k:Kiv) RETURN k.v AS n");
    ASSERT_TRUE(named.ok()) << named.error().Message();
    EXPECT_EQ(*named, std::vector<int64_t>{5});
  }
  // GetServerInfo reaches the same server, which reports the address it advertises in its routing
  // table.
  auto info = driver->GetServerInfo(kBg);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Address(), server.Address());
  EXPECT_FALSE(driver->Close(kBg));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, GraphdRoutingTest,
    ::testing::Values(graphd::server::BoltVersion{3, 0}, graphd::server::BoltVersion{4, 2},
                      graphd::server::BoltVersion{4, 3}, graphd::server::BoltVersion{4, 4},
                      graphd::server::BoltVersion{5, 8}),
    [](const auto& info) {
      return "Bolt" + std::to_string(info.param.major) + std::to_string(info.param.minor);
    });

// ---- scripted peers ----

dbtype::Map Table(const std::vector<std::string>& routers, const std::vector<std::string>& readers,
                  const std::vector<std::string>& writers, int64_t ttl = 300) {
  // Builds one server entry holding a role and its list of addresses.
  auto role = [](const char* name, const std::vector<std::string>& addresses) {
    return dbtype::Value(dbtype::Map{
        {"role", name}, {"addresses", dbtype::List(addresses.begin(), addresses.end())}});
  };
  // ROUTE is always listed, but READ and WRITE only when non-empty, so a test can hand out a table
  // without readers or writers to force another fetch.
  dbtype::List servers{role("ROUTE", routers)};
  if (!readers.empty()) servers.push_back(role("READ", readers));
  if (!writers.empty()) servers.push_back(role("WRITE", writers));
  // The table sits under rt, for database kiv, with ttl defaulting to 300.
  return {{"rt", dbtype::Map{{"ttl", ttl}, {"db", "kiv"}, {"servers", servers}}}};
}

// The answers to one auto-commit query: the RUN's keys, then one record and the summary.
void AddQuery(ScriptedPeer& peer, int64_t value) {
  peer.script().Add(Ok({{"fields", dbtype::List{"n"}}, {"t_first", int64_t{1}}}));
  peer.script().Add(Rows({{value}}, {{"type", "r"}}));
}

int Count(const ScriptedPeer& peer, const std::string& request) {
  // script() is non-const, hence the const_cast to read the recorded request names.
  auto names = const_cast<ScriptedPeer&>(peer).script().Names();
  return static_cast<int>(std::count(names.begin(), names.end(), request));
}

// lost closes each connection right after its handshake. The checks require that it is accepted
// exactly once and that the router answers ROUTE exactly twice, once for each scripted table.
TEST(PeerRoutingTest, FailingReaderLeavesTheTable) {
  ScriptedPeer router(PeerOptions{});
  PeerOptions broken;
  broken.close_after_handshake = true;
  ScriptedPeer lost(broken);
  ScriptedPeer reader(PeerOptions{});
  // The first table's only reader cannot be reached; once it has left the table, the table
  // has no readers and is fetched again.
  router.script().Add(Ok(Table({router.Address()}, {lost.Address()}, {router.Address()})));
  router.script().Add(Ok(Table({router.Address()}, {reader.Address()}, {router.Address()})));
  AddQuery(reader, 1);
  AddQuery(reader, 2);
  auto driver = Routing(router.Address());
  ASSERT_NE(driver, nullptr);
  (void)RunIn(*driver, AccessModeRead, "kiv", "RETURN 1 AS n");  // may meet the lost reader
  auto second = RunIn(*driver, AccessModeRead, "kiv", "RETURN 2 AS n");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_FALSE(second->empty());
  // Keeps the accept count so the third query can show it does not grow.
  const int lost_tries = lost.Accepted();
  EXPECT_EQ(lost_tries, 1);
  EXPECT_EQ(Count(router, "ROUTE"), 2);
  auto third = RunIn(*driver, AccessModeRead, "kiv", "RETURN 2 AS n");
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(lost.Accepted(), lost_tries);  // not tried again
  EXPECT_FALSE(driver->Close(kBg));
}

// The first table has no writers, so a write query makes the driver fetch again; the second table
// names writer, which receives exactly one RUN.
TEST(PeerRoutingTest, TableWithoutWritersIsFetchedAgain) {
  ScriptedPeer router(PeerOptions{});
  ScriptedPeer writer(PeerOptions{});
  router.script().Add(Ok(Table({router.Address()}, {router.Address()}, {})));
  router.script().Add(Ok(Table({router.Address()}, {router.Address()}, {writer.Address()})));
  AddQuery(writer, 3);
  auto driver = Routing(router.Address());
  ASSERT_NE(driver, nullptr);
  auto wrote = RunIn(*driver, AccessModeWrite, "kiv", "CREATE (:Kiv) RETURN 3 AS n");
  ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
  EXPECT_EQ(*wrote, std::vector<int64_t>{3});
  EXPECT_EQ(Count(router, "ROUTE"), 2);
  EXPECT_EQ(Count(writer, "RUN"), 1);
  EXPECT_FALSE(driver->Close(kBg));
}

// A fatal error from the first router ends discovery: it reaches the caller with its code, and the
// resolved router is never connected. The transient error lets the driver move on to the resolved
// router, which answers ROUTE once and then runs the query.
TEST(PeerRoutingTest, DiscoveryStopsAtAFatalError) {
  struct Case {
    std::string code;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {"Orv.ClientError.Database.DatabaseNotFound", true},
      {"Orv.ClientError.Security.Unauthorized", true},
      {"Orv.TransientError.General.DatabaseUnavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedPeer first(PeerOptions{});
    ScriptedPeer second(PeerOptions{});
    first.script().Add(Fail(c.code, "refused"));
    second.script().Add(Ok(Table({second.Address()}, {second.Address()}, {second.Address()})));
    AddQuery(second, 4);
    const std::string other = second.Address();
    auto driver = Routing(first.Address(), {[other](config::Config& cfg) {
                            // The resolver's routers come after the initial one.
                            cfg.AddressResolver = [other](const config::ServerAddress&) {
                              // Splits at the last colon into host and port, the two parts a
                              // ServerAddress takes.
                              const size_t colon = other.rfind(':');
                              return std::vector<config::ServerAddress>{
                                  {other.substr(0, colon), other.substr(colon + 1)}};
                            };
                          }});
    ASSERT_NE(driver, nullptr);
    auto got = RunIn(*driver, AccessModeRead, "kiv", "RETURN 4 AS n");
    // In every case the first router is asked ROUTE only once.
    EXPECT_EQ(Count(first, "ROUTE"), 1);
    if (c.fatal) {
      ASSERT_FALSE(got.ok());
      auto server = base::As<db::OrvaneError>(got.error());
      ASSERT_NE(server, nullptr) << got.error().Message();
      EXPECT_EQ(server->Code, c.code);
      EXPECT_EQ(second.Accepted(), 0);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, std::vector<int64_t>{4});
      EXPECT_EQ(Count(second, "ROUTE"), 1);
    }
    EXPECT_FALSE(driver->Close(kBg));
  }
}

}  // namespace
}  // namespace orvane::servertest
