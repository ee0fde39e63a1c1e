// What the Bolt 4 connection does differently from Bolt 5.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/db/errors.h"
#include "orvane/dbtype/datetime.h"
#include "orvane/internal/bolt/connection_fixture.h"

namespace orvane::bolt {
namespace {

// Connect here runs the version 4 path. The credentials join the HELLO through emplace after
// "user_agent" is already in the map, so the token's own "user_agent" entry is dropped and the
// caller's agent string is kept. "bolt_agent" is added only from 5.3 on, so it never appears here.
TEST(Bolt4Test, HelloCarriesTheCredentialsAndAsksForUtcFromFourThree) {
  for (int minor : {2, 3, 4}) {
    ConnFixture f(4);
    dbtype::Map token = testing::BasicAuth("kiv", "secret");
    // This duplicate key shows that the auth entries merged into HELLO never replace an entry that
    // is already there.
    token.emplace("user_agent", "not the agent");
    f.tokens->Set(token);
    // With a routing context given, Connect copies it entry by entry into a "routing" map in the
    // HELLO.
    ASSERT_FALSE(f.Connect(minor, {}, {}, internal::db::RoutingContext{{"address", "kiv:7687"}}));
    auto sent = f.Sent();
    ASSERT_EQ(f.SentNames(), std::vector<std::string>{"HELLO"}) << minor;
    const dbtype::Map& hello = sent[0].extra;
    EXPECT_EQ(*hello.at("user_agent").Get<std::string>(), "kiv/1.0");
    EXPECT_EQ(*hello.at("credentials").Get<std::string>(), "secret");
    EXPECT_EQ(hello.count("routing"), 1u);
    EXPECT_EQ(hello.count("bolt_agent"), 0u);
    // policy.utcPatch is true only for version 4 with minor 3 or more. So 4.3 and 4.4 ask for
    // ["utc"], and 4.2 sends no patch entry.
    if (minor >= 3) {
      EXPECT_EQ(hello.at("patch_bolt"), dbtype::Value(dbtype::List{"utc"})) << minor;
    } else {
      EXPECT_EQ(hello.count("patch_bolt"), 0u);
    }
    EXPECT_EQ(f.c->Version(), (db::ProtocolVersion{4, minor}));
    // Connect logs "Connected" only after every reply has been received without a sticky error.
    EXPECT_TRUE(f.logger->Has("info bolt4: Connected"));
  }
}

// Whether a RUN with a date-time in a named zone went out in the UTC form.
bool SentInUtcForm(ConnFixture& f) {
  auto zone = dbtype::Zone::Named("Europe/Berlin");
  EXPECT_TRUE(zone.ok());
  f.Mark();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows({}));
  auto s = f.c->Run(kBg, Command{"RETURN $t", {{"t", dbtype::DateTime(1700000000, 0, *zone)}}},
                    TxConfig{});
  EXPECT_TRUE(s.ok());
  // run() queues RUN and PULL and then flushes once. The last recorded write is therefore the one
  // expected to hold the encoded date-time.
  const testing::Bytes& w = f.conn->writes.back();
  const uint8_t utc[] = {0xB3, 0x69};
  const uint8_t legacy[] = {0xB3, 0x66};
  bool has_utc = std::search(w.begin(), w.end(), std::begin(utc), std::end(utc)) != w.end();
  bool has_legacy =
      std::search(w.begin(), w.end(), std::begin(legacy), std::end(legacy)) != w.end();
  // Exactly one of the two byte sequences must occur. The check fails if the value went out in
  // both forms or in neither.
  EXPECT_NE(has_utc, has_legacy);
  return has_utc;
}

TEST(Bolt4Test, UtcFormsOnlyWhenTheServerAcceptsThePatch) {
  struct Case {
    int minor;
    bool server_lists_utc;
    bool utc;
  } cases[] = {{4, true, true}, {4, false, false}, {3, true, true}, {2, true, false}};
  for (const Case& c : cases) {
    testing::ServerOptions options;
    if (c.server_lists_utc) options.hello_extra = {{"patch_bolt", dbtype::List{"utc"}}};
    options.bolt_major = 4;
    options.use_utc = c.utc;  // the server reads the forms it agreed to
    ConnFixture f(4, options);
    ASSERT_FALSE(f.Connect(c.minor));
    EXPECT_EQ(SentInUtcForm(f), c.utc) << c.minor << " " << c.server_lists_utc;
  }
}

// readTimeoutHint is the only hint version 4 reads, because onHelloSuccess returns right after it.
// The cases run as follows: 30 logs info and sets a 30-second read timeout. 0 hits the "<= 0"
// branch. The string "30" fails Get<int64_t>, and HintText prints it bare. Both bad values are
// warnings, not info, on version 4.
TEST(Bolt4Test, OnlyTheReadTimeoutHintIsRead) {
  struct Case {
    dbtype::Value value;
    std::string line;
  } cases[] = {
      {int64_t{30},
       "info bolt4: received \"connection.recv_timeout_seconds\" hint value of 30 second(s)"},
      {int64_t{0},
       "warn bolt4: invalid \"connection.recv_timeout_seconds\" integer value: 0. Only strictly "
       "positive values are accepted\""},
      {"30",
       "warn bolt4: invalid \"connection.recv_timeout_seconds\" value: 30, ignoring hint. Only "
       "strictly positive integer values are accepted"},
  };
  for (const Case& c : cases) {
    testing::ServerOptions options;
    options.hints = {{"connection.recv_timeout_seconds", c.value},
                     {"telemetry.enabled", true},
                     {"ssr.enabled", true}};
    ConnFixture f(4, options);
    ASSERT_FALSE(f.Connect(4));
    EXPECT_TRUE(f.logger->Has(c.line)) << c.line;
    // "ssr.enabled" is never read on version 4, so the flag keeps its false default.
    EXPECT_FALSE(f.c->IsSsrEnabled());
    bool called = false;
    // Telemetry returns at once, because telemetryEnabled_ stayed false (and the policy allows it
    // only from 5.4). Nothing is queued and the flag is never set.
    f.c->Telemetry(telemetry::API::ExecuteQuery, &called);
    f.Mark();
    f.script.Add(Ok());
    ASSERT_TRUE(f.c->TxBegin(kBg, TxConfig{}, true).ok());
    // Only BEGIN goes out, which also shows that no telemetry message was queued ahead of it.
    EXPECT_EQ(f.SentNames(), std::vector<std::string>{"BEGIN"});
    EXPECT_FALSE(called);
  }
}

// Each refusal is returned before anything is queued. The refusals are: notification filters and
// session auth at Connect, and an impersonated user below 4.4 in TxBegin, Run and GetRoutingTable.
TEST(Bolt4Test, RefusalsBeforeAnythingIsSent) {
  internal::db::NotificationConfig filters;
  filters.MinSev = "OFF";
  {
    ConnFixture f(4);
    EXPECT_EQ(f.Connect(4, {}, filters).Message(),
              "Server localhost:7687 does not support: notification filtering (requires least "
              "server v5.7)");
    // Connect checks the filters after building the HELLO but before queuing it, so nothing is
    // written.
    EXPECT_EQ(f.Writes(), 0u);
  }
  {
    ConnFixture f(4);
    EXPECT_EQ(f.Connect(4, ReAuthToken{f.tokens, true, false}).Message(),
              "Server localhost:7687 does not support: session auth (requires least server v5.5)");
  }
  ConnFixture f(4);
  f.Ready(3);
  TxConfig impersonating;
  impersonating.ImpersonatedUser = "alice";
  EXPECT_EQ(f.c->TxBegin(kBg, impersonating, true).error().Message(),
            "Server localhost:7687 does not support: user impersonation (requires at least "
            "server v4.4)");
  EXPECT_EQ(f.c->Run(kBg, Command{"RETURN 1"}, impersonating).error().Message(),
            "Server localhost:7687 does not support: user impersonation (requires at least "
            "server v4.4)");
  EXPECT_EQ(f.c->GetRoutingTable(kBg, {}, {}, "", "alice").error().Message(),
            "Server localhost:7687 does not support: user impersonation (requires at least "
            "server v4.4)");
  TxConfig filtered;
  filtered.NotificationConfig = filters;
  // TxBegin checks filters only when the config has some. The refusal is returned directly rather
  // than through setError, so the connection does not count as failed.
  EXPECT_TRUE(f.c->TxBegin(kBg, filtered, true).error());
  EXPECT_EQ(f.Writes(), 0u);
  EXPECT_FALSE(f.c->HasFailed());
  // On 4.4 the BEGIN carries the impersonated user.
  ConnFixture g(4);
  g.Ready(4);
  g.script.Add(Ok());
  ASSERT_TRUE(g.c->TxBegin(kBg, impersonating, true).ok());
  EXPECT_EQ(*g.Sent()[0].extra.at("imp_user").Get<std::string>(), "alice");
}

// This record has the procedure's row shape: a ttl of 300, then one address for each of the WRITE,
// READ and ROUTE roles.
dbtype::List RoutingRecord() {
  return {int64_t{300},
          dbtype::List{dbtype::Map{{"role", "WRITE"}, {"addresses", dbtype::List{"a:7687"}}},
                       dbtype::Map{{"role", "READ"}, {"addresses", dbtype::List{"b:7687"}}},
                       dbtype::Map{{"role", "ROUTE"}, {"addresses", dbtype::List{"c:7687"}}}}};
}

// Below 4.3, GetRoutingTable runs the procedure through Run with fetch size -1 (hence the PULL of
// -1), in read mode against "system". A guard restores the selected database afterwards, so "main"
// survives. For database "" both the $database argument and its parameter are left out.
TEST(Bolt4Test, RoutingProcedureOnFourTwo) {
  for (std::string database : {"kiv", ""}) {
    ConnFixture f(4);
    f.Ready(2);
    f.selector().SelectDatabase("main");
    f.script.Add(Ok({{"fields", dbtype::List{"ttl", "servers"}}}));
    f.script.Add(Rows({RoutingRecord()}));
    auto table = f.c->GetRoutingTable(kBg, {{"address", "kiv:7687"}}, {"kiv:1"}, database, "");
    ASSERT_TRUE(table.ok()) << table.error().Message();
    EXPECT_EQ(table->DatabaseName, database);
    EXPECT_EQ(table->TimeToLive, 300);
    EXPECT_EQ(table->Routers, std::vector<std::string>{"c:7687"});
    EXPECT_EQ(f.selector().Database(), "main");
    auto sent = f.Sent();
    ASSERT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL"}));
    EXPECT_EQ(sent[0].query, database.empty()
                                 ? "CALL dbms.routing.getRoutingTable($context)"
                                 : "CALL dbms.routing.getRoutingTable($context, $database)");
    EXPECT_EQ(sent[0].parameters.count("database"), database.empty() ? 0u : 1u);
    EXPECT_EQ(sent[0].parameters.at("context"),
              dbtype::Value(dbtype::Map{{"address", "kiv:7687"}}));
    EXPECT_EQ(*sent[0].extra.at("mode").Get<std::string>(), "r");
    EXPECT_EQ(*sent[0].extra.at("db").Get<std::string>(), "system");
    EXPECT_EQ(sent[0].extra.count("tx_timeout"), 0u);
    EXPECT_EQ(sent[1].n, -1);
  }
  // No record, or one of another shape.
  struct Case {
    Answer rows;
    std::string want;
  } cases[] = {{Rows({}), "no routing table record"},
               {Rows({{int64_t{1}}}), "unable to parse routing table"}};
  for (const Case& c : cases) {
    ConnFixture f(4);
    f.Ready(2);
    f.script.Add(Ok({{"fields", dbtype::List{"ttl"}}}));
    f.script.Add(c.rows);
    EXPECT_EQ(f.c->GetRoutingTable(kBg, {}, {}, "", "").error().Message(), c.want);
  }
}

// At 4.3 a single ROUTE message is sent, and its SUCCESS carries the table under "rt".
// GetRoutingTable then overwrites DatabaseName with the requested name.
TEST(Bolt4Test, RouteWithADatabaseNameOnFourThree) {
  ConnFixture f(4);
  f.Ready(3);
  dbtype::Map rt{{"ttl", int64_t{60}}, {"db", "kiv"}, {"servers", dbtype::List{}}};
  f.script.Add(Ok({{"rt", rt}}));
  auto table = f.c->GetRoutingTable(kBg, {}, {}, "", "");
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->DatabaseName, "");  // the requested name, not the server's
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].route_v43);
  EXPECT_FALSE(sent[0].database);  // null for the default database
}

// On version 4 onFailure passes failure_first, so the server's OrvaneError stays reachable through
// base::As. The message still leads with the listener's error.
TEST(Bolt4Test, ListenerErrorKeepsTheServerFailureAsTheCause) {
  ConnFixture f(4);
  f.Ready(4);
  f.listener.answer = base::New("pool says no");
  f.script.Add(testing::Fail("Orv.ClientError.Statement.SyntaxError", "bad"));
  // The PULL queued behind the failed RUN is answered IGNORED.
  f.script.Add(Answer{{testing::Ignored()}});
  ASSERT_FALSE(f.c->Run(kBg, Command{"RETRUN"}, TxConfig{}).ok());
  // err_ is already set, so assertState hands back the sticky error without sending anything.
  base::Error sticky = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).error();
  EXPECT_EQ(sticky.Message(),
            "error pool says no occurred after previous error OrvaneError: "
            "Orv.ClientError.Statement.SyntaxError (bad)");
  EXPECT_TRUE(base::As<db::OrvaneError>(sticky));
}

// Version 4 writes GOODBYE while still alive. The failed write therefore goes through onIoError to
// the listener, and the socket is still closed exactly once, leaving the connection dead.
TEST(Bolt4Test, CloseWhoseGoodbyeFailsIsAnIoError) {
  ConnFixture f(4);
  f.Ready(4);
  f.conn->write_error = base::New("write: broken pipe");
  f.c->Close(kBg);
  EXPECT_EQ(f.listener.io_errors, std::vector<std::string>{"write: broken pipe"});
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.conn->close_calls, 1);
}

// Version 4 re-authenticates by closing. The first call finds the manager's token equal to the one
// sent in HELLO and returns without writing. Once the token changes, Close sends GOODBYE and kills
// the connection.
TEST(Bolt4Test, ReAuthClosesOnAChangedToken) {
  ConnFixture f(4);
  f.Ready(4);
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, false, true}));
  EXPECT_EQ(f.Writes(), 0u);
  f.tokens->Set(testing::BasicAuth("alice", "wonderland"));
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, false, false}));
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"GOODBYE"});
}

// SetPinHomeDatabaseCallback drops the callback on version 4, so the RUN reply's "db" is never
// pinned. newSummary fills Major from the policy, which gives 4.
TEST(Bolt4Test, NoHomeDatabasePinAndMajorFourSummaries) {
  ConnFixture f(4);
  f.Ready(4);
  bool pinned = false;
  f.c->SetPinHomeDatabaseCallback([&](const base::Context&, const std::string&) { pinned = true; });
  f.script.Add(Ok({{"fields", dbtype::List{"n"}}, {"db", "kiv"}}));
  f.script.Add(Rows({{int64_t{1}}}, {{"db", "kiv"}}));
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(f.c->Next(kBg, *s).Record);
  auto end = f.c->Next(kBg, *s);
  ASSERT_TRUE(end.Summary);
  EXPECT_EQ(end.Summary->Major, 4);
  EXPECT_FALSE(pinned);
}

}  // namespace
}  // namespace orvane::bolt
