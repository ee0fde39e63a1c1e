// graphd's Bolt server on the versions before 5, driven over loopback by the test client:
// credentials in HELLO, the date-time forms with and without the "utc" patch, the routing
// procedures, and transactions with PULL_ALL on 3.0.
#include "graphd/server/legacy_protocol.h"

#include <gtest/gtest.h>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/bolt_server.h"
#include "graphd/server/testing/bolt_client.h"

namespace graphd::server {
namespace {

using testing::BoltClient;
using testing::Reply;

// Each version below 5 that the server offers once max_version is 4.4; every test runs against
// each of them where it loops.
const std::vector<BoltVersion> kLegacy = {{4, 4}, {4, 3}, {4, 2}, {3, 0}};

// For example {4, 3} gives "4.3", used to label each loop pass in failure output.
std::string Name(BoltVersion v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }

class LegacyProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::move(*Engine::Open({}));
    auth_ = std::make_unique<Authenticator>(std::vector<UserEntry>{{"alice", "secret", {"admin"}}},
                                            std::vector<TokenEntry>{}, false,
                                            [] { return std::chrono::system_clock::now(); });
    SessionOptions options;
    // Capping the version at 4.4 is what lets Dial negotiate the legacy versions at all.
    options.max_version = BoltVersion{4, 4};
    options.advertised_address = "graph.kiv:7687";
    options.routing_ttl_seconds = 120;
    options.default_database = "kiv";  // what a 3.0 client, which names no database, uses
    server_ = std::make_unique<BoltServer>(*engine_, *auth_, options,
                                           logger::MakeLogger(logger::Level::kError, false, {}));
    // Port 0 lets the system pick a free port, which Start returns.
    auto port = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
    auto setup = Dial({4, 4});
    ASSERT_TRUE(Hello(*setup, "secret").success());
    // The database named in default_database must exist before any 3.0 session runs a statement,
    // so it is created through the system database on a 4.4 connection.
    auto created = setup->Query("CREATE DATABASE kiv WAIT", {}, {{"db", "system"}});
    ASSERT_TRUE(created.ok() && created->ok());
  }

  std::unique_ptr<BoltClient> Dial(BoltVersion v) {
    auto client = BoltClient::Dial("127.0.0.1", port_);
    EXPECT_TRUE(client.ok());
    // The handshake must settle on exactly the requested version, or the test would silently
    // exercise another protocol.
    EXPECT_EQ(*(*client)->Handshake(v), v);
    return std::move(*client);
  }

  // HELLO with the credentials and the given extra entries; the reply.
  Reply Hello(BoltClient& client, const std::string& password, const dbtype::Map& extra = {}) {
    dbtype::Map hello{{"user_agent", "kiv-test/1.0"},
                      {"scheme", "basic"},
                      {"principal", "alice"},
                      {"credentials", password}};
    // Extra entries are assigned after the base ones, so they can add keys such as "patch_bolt" or
    // override a base entry.
    for (const auto& [k, v] : extra) hello[k] = v;
    client.SendHello(hello);
    auto reply = client.Exchange();
    EXPECT_TRUE(reply.ok());
    // An empty Reply on a transport failure lets callers check success() without first checking
    // ok().
    return reply.ok() ? *reply : Reply{};
  }

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<BoltServer> server_;
  int port_ = 0;
};

TEST_F(LegacyProtocolTest, CredentialsTravelInHello) {
  for (BoltVersion v : kLegacy) {
    SCOPED_TRACE(Name(v));
    auto client = Dial(v);
    Reply hello = Hello(*client, "secret");
    ASSERT_TRUE(hello.success()) << hello.Describe();
    // A successful HELLO must carry a connection id, as on 5.x.
    EXPECT_FALSE(hello.Text("connection_id").empty());
    auto r = client->Query("RETURN 1 AS one");
    ASSERT_TRUE(r.ok() && r->ok());
    ASSERT_EQ(r->pull.records.size(), 1u);
    EXPECT_EQ(r->pull.records[0][0], dbtype::Value(1));

    auto refused = Dial(v);
    // A wrong password fails HELLO and the server then closes the connection, because there is no
    // separate LOGON to retry.
    EXPECT_TRUE(Hello(*refused, "wrong").failure());
    EXPECT_TRUE(refused->ClosedByPeer());
  }
}

TEST_F(LegacyProtocolTest, DateTimeFormsFollowTheUtcPatch) {
  // An instant with a named zone, so the legacy and "utc" forms differ in the seconds they carry.
  const dbtype::DateTime berlin(1'700'000'000, 5, *dbtype::Zone::Named("Europe/Berlin"));
  struct Case {
    BoltVersion version;
    bool ask;
    bool granted;
  };
  // 4.4 without asking gets no patch, and 4.2 and 3.0 asking get none either, because only 4.3 and
  // 4.4 accept it.
  const std::vector<Case> cases = {
      {{4, 4}, true, true},  {{4, 3}, true, true},  {{4, 4}, false, false},
      {{4, 2}, true, false}, {{3, 0}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.version) + (c.ask ? " asking for utc" : ""));
    auto client = Dial(c.version);
    dbtype::Map extra;
    if (c.ask) extra["patch_bolt"] = dbtype::List{"utc"};
    Reply hello = Hello(*client, "secret", extra);
    ASSERT_TRUE(hello.success());
    // The server answers with "patch_bolt" exactly when it grants the patch.
    EXPECT_EQ(hello.meta.count("patch_bolt") == 1, c.granted);
    if (c.granted) {
      EXPECT_EQ(hello.meta["patch_bolt"], UtcPatchReply());
    }

    // A named-zone date-time goes to the server and back in the agreed form, same instant and
    // zone (the legacy form carries wall-clock seconds, converted with the zone's rules).
    client->set_utc_patch(c.granted);
    auto r = client->Query("RETURN $t AS t", {{"t", berlin}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->ok()) << r->run.Describe();
    ASSERT_EQ(r->pull.records.size(), 1u);
    EXPECT_EQ(r->pull.records[0][0], dbtype::Value(berlin));

    // Reading the other form fails: the server really sent the one agreed on.
    client->set_utc_patch(!c.granted);
    client->SendRun("RETURN datetime({timezone: 'Europe/Berlin'}) AS t", {}, {});
    client->SendPull(-1);
    // RUN and PULL are pipelined; Flush returning no error means both left the client before any
    // reply is read.
    ASSERT_FALSE(client->Flush());
    ASSERT_TRUE(client->Receive().ok());   // the RUN's SUCCESS
    EXPECT_FALSE(client->Receive().ok());  // the RECORD, readable in the agreed form only
  }
}

TEST_F(LegacyProtocolTest, RoutingProceduresAnswerTheAdvertisedAddress) {
  struct Case {
    BoltVersion version;
    std::string query;
    dbtype::Map params;
    dbtype::Map extra;
  };
  // The routing context a driver sends; the answer ignores it and reports the advertised address.
  const dbtype::Map context{{"address", "graph.kiv:7687"}};
  // 4.2 routing runs against the system database in read mode, as drivers send it; 3.0 names no
  // database.
  const std::vector<Case> cases = {
      {{3, 0}, "CALL dbms.cluster.routing.getRoutingTable($context)", {{"context", context}}, {}},
      {{4, 2},
       "CALL dbms.routing.getRoutingTable($context)",
       {{"context", context}},
       {{"db", "system"}, {"mode", "r"}}},
      {{4, 2},
       "CALL dbms.routing.getRoutingTable($context, $database)",
       {{"context", context}, {"database", "kiv"}},
       {{"db", "system"}, {"mode", "r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.version) + " " + c.query);
    auto client = Dial(c.version);
    ASSERT_TRUE(Hello(*client, "secret").success());
    auto r = client->Query(c.query, c.params, c.extra);
    ASSERT_TRUE(r.ok() && r->ok()) << (r.ok() ? r->run.Describe() : r.error().Message());
    // The fields and values come from the replacement statement, not the procedure: ttl is the 120
    // from SetUp and servers is built from advertised_address.
    EXPECT_EQ(r->run.meta["fields"], dbtype::Value(dbtype::List{"ttl", "servers"}));
    ASSERT_EQ(r->pull.records.size(), 1u);
    EXPECT_EQ(r->pull.records[0][0], dbtype::Value(120));
    EXPECT_EQ(r->pull.records[0][1], dbtype::Value(RoutingServers("graph.kiv:7687")));
  }
  // 3.0 does not know the 4.x procedure, nor 4.x the 3.0 one.
  for (const auto& [v, query] : std::vector<std::pair<BoltVersion, std::string>>{
           {{3, 0}, "CALL dbms.routing.getRoutingTable($context)"},
           {{4, 4}, "CALL dbms.cluster.routing.getRoutingTable($context)"}}) {
    auto client = Dial(v);
    ASSERT_TRUE(Hello(*client, "secret").success());
    // The other version's procedure text is not replaced, so the run reaches the engine and fails,
    // while the connection itself stays usable.
    auto r = client->Query(query, {{"context", context}});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok());
  }
}

TEST_F(LegacyProtocolTest, TransactionsOnThreeUsePullAll) {
  auto client = Dial({3, 0});
  ASSERT_TRUE(Hello(*client, "secret").success());
  // BEGIN, RUN, PULL with -1 and COMMIT are all queued before any reply is read, and the replies
  // come back in that order.
  client->SendBegin({});
  client->SendRun("CREATE (:Kiv {n: 1}) RETURN 1 AS created", {}, {});
  client->SendPull(-1);
  client->SendCommit();
  ASSERT_FALSE(client->Flush());
  EXPECT_TRUE(client->Receive()->success());  // BEGIN
  EXPECT_TRUE(client->Receive()->success());  // RUN
  // Stream reads the RECORD messages up to the PULL's closing summary.
  auto rows = client->Stream();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->records.size(), 1u);
  auto commit = client->Receive();
  ASSERT_TRUE(commit.ok() && commit->success());
  // A committed transaction returns a bookmark in COMMIT's SUCCESS.
  EXPECT_FALSE(commit->Text("bookmark").empty());
  // An auto-commit read on the same 3.0 connection, which uses the default database kiv, sees
  // exactly the one node committed above.
  auto count = client->Query("MATCH (n:Kiv) RETURN n.n AS n");
  ASSERT_TRUE(count.ok() && count->ok())
      << (count.ok() ? count->run.Describe() + count->pull.summary.Describe()
                     : count.error().Message());
  ASSERT_EQ(count->pull.records.size(), 1u);
  EXPECT_EQ(count->pull.records[0][0], dbtype::Value(1));
}

}  // namespace
}  // namespace graphd::server
