// The Bolt 3 connection against the scripted server: log-in, whole results with PULL_ALL, the
// one open result at a time, failures and resets, transactions, routing and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/db/errors.h"
#include "orvane/internal/bolt/connection_fixture.h"

namespace orvane::bolt {
namespace {

// Binds the shared fixture to major version 3.
struct Bolt3Fixture : ConnFixture {
  Bolt3Fixture() : ConnFixture(3) {}
  void Ready() { ConnFixture::Ready(0); }
};

// Null for any other kind of error, so tests can assert that an error is a refusal.
std::shared_ptr<const db::FeatureNotSupportedError> Refusal(const base::Error& err) {
  return base::As<db::FeatureNotSupportedError>(err);
}

TEST(Bolt3Test, HelloCarriesTheAgentAndTheCredentialsOnly) {
  Bolt3Fixture f;
  // The token brings its own user_agent entry, which must not replace the connection's own agent
  // in HELLO.
  f.tokens->Set({{"scheme", "basic"},
                 {"principal", "kiv"},
                 {"credentials", "secret"},
                 {"user_agent", "impostor"}});
  // A routing context is passed but must not appear in HELLO.
  ASSERT_FALSE(f.Connect(0, {}, {}, internal::db::RoutingContext{{"address", "kiv:7687"}}));
  auto sent = f.script.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].extra, (dbtype::Map{{"user_agent", "kiv/1.0"},
                                        {"scheme", "basic"},
                                        {"principal", "kiv"},
                                        {"credentials", "secret"}}));
  EXPECT_EQ(f.c->ConnId(), "bolt-7");
  EXPECT_EQ(f.c->ServerVersion(), "kiv-graphd/5.26.0");
  EXPECT_EQ(f.c->Version().Major, 3);
  EXPECT_EQ(f.c->Version().Minor, 0);
  EXPECT_FALSE(f.c->IsSsrEnabled());
  EXPECT_TRUE(f.logger->Has("info bolt3: Connected"));
  // Telemetry sends nothing and never calls back.
  bool called = false;
  // Mark makes later SentNames calls show only what follows it.
  f.Mark();
  f.c->Telemetry(telemetry::API::ManagedTransaction, &called);
  f.c->Close(kBg);
  EXPECT_FALSE(called);
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"GOODBYE"});
}

TEST(Bolt3Test, RefusedHelloIsTheServerFailure) {
  testing::ServerOptions options;
  // The server expects a different password, so it answers HELLO with a FAILURE.
  options.credentials = testing::BasicAuth("kiv", "other");
  ConnFixture f(3, options);
  base::Error err = f.Connect(0);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<db::OrvaneError>(err), nullptr) << err.Message();
  // The failure reaches the listener exactly once.
  EXPECT_EQ(f.listener.server_errors.size(), 1u);
}

TEST(Bolt3Test, WholeResultIsAskedForAtOnce) {
  Bolt3Fixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 50), {{"bookmark", "kiv:9"}, {"type", "r"}}));
  // The fetch size of 10 is ignored: the request still asks for the whole result.
  auto s = f.c->Run(kBg, Command{"UNWIND range(1, 50) AS n RETURN n", {}, 10}, TxConfig{});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::string(sent[0].Name()), "RUN");
  EXPECT_EQ(std::string(sent[1].Name()), "PULL");
  EXPECT_EQ(sent[1].n, -1);  // PULL_ALL
  // RUN and PULL_ALL leave in one write.
  EXPECT_EQ(f.Writes(), 1u);
  EXPECT_EQ(*f.c->Keys(*s), std::vector<std::string>{"n"});
  std::shared_ptr<const db::Summary> sum;
  std::vector<int64_t> got = Drain(*f.c, *s, &sum);
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), 50);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->Major, 3);
  EXPECT_EQ(sum->TFirst, 3);
  // The bookmark comes from the auto-commit summary.
  EXPECT_EQ(f.c->Bookmark(), "kiv:9");
  EXPECT_EQ(f.Sent().size(), 2u);  // nothing more was asked for
  // The summary again on every later call, without I/O.
  EXPECT_EQ(f.c->Next(kBg, *s).Summary, sum);
  EXPECT_EQ(*f.c->Consume(kBg, *s), sum);
}

TEST(Bolt3Test, NextQueryBuffersTheOpenResult) {
  Bolt3Fixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 3)));
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(7, 7)));
  auto first = f.c->Run(kBg, Command{"A"}, TxConfig{});
  ASSERT_TRUE(first.ok());
  // One record is read, so the next Run must buffer the other two.
  NextResult one = f.c->Next(kBg, *first);
  ASSERT_TRUE(one.Record);
  auto second = f.c->Run(kBg, Command{"B"}, TxConfig{});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(f.logger->Has("warn bolt3: Buffered 2 records"));
  // The old handle still hands out its records, then its summary.
  std::shared_ptr<const db::Summary> sum;
  // The first handle serves its buffered records without touching the socket, while the second
  // result is current.
  EXPECT_EQ(Drain(*f.c, *first, &sum), (std::vector<int64_t>{2, 3}));
  EXPECT_NE(sum, nullptr);
  EXPECT_EQ(Drain(*f.c, *second), std::vector<int64_t>{7});
}

TEST(Bolt3Test, ListenerErrorComesAfterTheFailure) {
  Bolt3Fixture f;
  f.Ready();
  f.listener.answer = base::New("token manager refused");
  f.script.Add(Fail("Orv.ClientError.Security.Unauthorized", "no"));
  // The PULL queued behind the failing RUN is answered with IGNORED.
  f.script.Add(Answer{{testing::Ignored()}});
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_FALSE(s.ok());
  // The listener's error comes first in the message and the server failure after it, and
  // unwrapping gives the server failure back.
  EXPECT_EQ(s.error().Message(),
            "error token manager refused occurred after previous error OrvaneError: "
            "Orv.ClientError.Security.Unauthorized (no)");
  EXPECT_NE(base::As<db::OrvaneError>(s.error().Unwrap()), nullptr);
}

TEST(Bolt3Test, FailureInsideAResult) {
  Bolt3Fixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  Answer rows_then_fail;
  rows_then_fail.messages = {
      testing::Record({1}),
      testing::Failure("Orv.TransientError.Transaction.DeadlockDetected", "deadlock")};
  f.script.Add(rows_then_fail);
  auto s = f.c->Run(kBg, Command{"A"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(f.c->Next(kBg, *s).Record);
  NextResult n = f.c->Next(kBg, *s);
  ASSERT_TRUE(n.Err);
  // The failure is logged through onServerFailure.
  EXPECT_TRUE(f.logger->Has("error bolt3: " + n.Err.Message()));
  // A server failure leaves the connection failed, not dead.
  EXPECT_TRUE(f.c->HasFailed());
  EXPECT_EQ(f.c->Next(kBg, *s).Err.Message(), n.Err.Message());  // the stream keeps it
  EXPECT_EQ(f.c->Consume(kBg, *s).error().Message(), n.Err.Message());
}

TEST(Bolt3Test, TransactionBeginsAtOnceAndCommitDropsTheOpenResult) {
  Bolt3Fixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  TxConfig config;
  config.Mode = internal::db::ReadMode;
  config.Bookmarks = {"kiv:1"};
  // 1500 microseconds is rounded to the 2 expected in tx_timeout below.
  config.Timeout = std::chrono::microseconds(1500);
  config.Meta = {{"app", "kiv"}};
  auto tx = f.c->TxBegin(kBg, config, /*sync_messages=*/false);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  ASSERT_EQ(f.SentNames(), std::vector<std::string>{"BEGIN"});
  EXPECT_EQ(f.Sent()[0].extra, (dbtype::Map{{"mode", "r"},
                                            {"bookmarks", dbtype::List{"kiv:1"}},
                                            {"tx_timeout", int64_t{2}},
                                            {"tx_metadata", dbtype::Map{{"app", "kiv"}}}}));
  f.Mark();
  f.script.Add(Ok(RunMeta()));
  f.script.Add(Rows(Numbers(1, 5)));
  f.script.Add(Ok({{"bookmark", "kiv:2"}}));  // COMMIT
  auto s = f.c->RunTx(kBg, *tx, Command{"A"});
  ASSERT_TRUE(s.ok());
  // The metadata went with BEGIN only.
  EXPECT_EQ(f.Sent()[0].extra, dbtype::Map{});  // RUN in a transaction carries no metadata
  EXPECT_FALSE(f.c->TxCommit(kBg, *tx));
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"RUN", "PULL", "COMMIT"}));
  EXPECT_EQ(f.c->Bookmark(), "kiv:2");
  // Commit drops the five records instead of buffering them, so no warning appears.
  EXPECT_FALSE(f.logger->Has("warn bolt3: Buffered 5 records"));
  // The dropped result is over: its summary is there, its records are gone.
  NextResult n = f.c->Next(kBg, *s);
  EXPECT_FALSE(n.Record);
  EXPECT_NE(n.Summary, nullptr);
  // A foreign handle.
  EXPECT_EQ(f.c->TxCommit(kBg, *tx + 1).Message(), "invalid transaction handle");
}

TEST(Bolt3Test, StateChecks) {
  Bolt3Fixture f;
  f.Ready();
  f.script.Add(Ok());  // BEGIN
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(tx.ok());
  // State 2 is in transaction; Run accepts only streaming 1 and ready 0.
  EXPECT_EQ(f.c->Run(kBg, Command{"A"}, TxConfig{}).error().Message(),
            "invalid state 2, expected: [1 0]");
  EXPECT_EQ(f.c->TxBegin(kBg, TxConfig{}, true).error().Message(),
            "invalid state 2, expected: [0]");
  // A stream not opened by a connection.
  EXPECT_EQ(f.c->Keys(std::make_shared<internal::db::Stream>()).error().Message(),
            "invalid stream handle");
}

TEST(Bolt3Test, RefusalsBeforeAnythingIsSent) {
  Bolt3Fixture f;
  f.Ready();
  TxConfig impersonating;
  impersonating.ImpersonatedUser = "alice";
  TxConfig filtering;
  filtering.NotificationConfig.MinSev = "WARNING";
  struct Case {
    std::string name;
    std::function<base::Error()> op;
    std::string feature;
    std::string reason;
  };
  // Each case is refused before any request is written; the connection stays usable for the next
  // case.
  const std::vector<Case> cases = {
      {"begin impersonating", [&] { return f.c->TxBegin(kBg, impersonating, true).error(); },
       "user impersonation", "requires least server v4.4"},
      {"run impersonating", [&] { return f.c->Run(kBg, Command{"A"}, impersonating).error(); },
       "user impersonation", "requires least server v4.4"},
      {"routing impersonating",
       [&] { return f.c->GetRoutingTable(kBg, {}, {}, "", "alice").error(); }, "user impersonation",
       "requires least server v4.4"},
      {"routing a database", [&] { return f.c->GetRoutingTable(kBg, {}, {}, "kiv", "").error(); },
       "route to database", "requires at least server v4"},
      {"filtering notifications", [&] { return f.c->Run(kBg, Command{"A"}, filtering).error(); },
       "notification filtering", "requires least server v5.7"},
      {"session credentials",
       [&] {
         return f.c->ReAuth(kBg, {f.tokens, /*FromSession=*/true});
       },
       "session auth", "requires least server v5.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.Mark();
    base::Error err = c.op();
    auto refusal = Refusal(err);
    ASSERT_NE(refusal, nullptr) << err.Message();
    EXPECT_EQ(refusal->Server, "localhost:7687");
    EXPECT_EQ(refusal->Feature, c.feature);
    EXPECT_EQ(refusal->Reason, c.reason);
    // Nothing was written and the connection did not fail.
    EXPECT_EQ(f.Writes(), 0u);
    EXPECT_FALSE(f.c->HasFailed());
  }
}

TEST(Bolt3Test, RoutingTableFromTheClusterProcedure) {
  Bolt3Fixture f;
  f.Ready();
  dbtype::List servers{
      dbtype::Map{{"role", "WRITE"}, {"addresses", dbtype::List{"kiv-a:7687"}}},
      dbtype::Map{{"role", "READ"}, {"addresses", dbtype::List{"kiv-b:7687", "kiv-c:7687"}}},
      dbtype::Map{{"role", "ROUTE"}, {"addresses", dbtype::List{"kiv-a:7687"}}}};
  // RUN's SUCCESS names the two fields the routing record is parsed from.
  f.script.Add(Ok(RunMeta(-1, {"ttl", "servers"})));
  f.script.Add(Rows({{int64_t{300}, servers}}));
  // The bookmarks passed here are ignored by version 3.
  auto table = f.c->GetRoutingTable(kBg, {{"address", "kiv-a:7687"}}, {"kiv:1"}, "", "");
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->TimeToLive, 300);
  EXPECT_EQ(table->DatabaseName, "");
  EXPECT_EQ(table->Writers, std::vector<std::string>{"kiv-a:7687"});
  EXPECT_EQ(table->Readers, (std::vector<std::string>{"kiv-b:7687", "kiv-c:7687"}));
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "CALL dbms.cluster.routing.getRoutingTable($context)");
  EXPECT_EQ(sent[0].parameters, (dbtype::Map{{"context", dbtype::Map{{"address", "kiv-a:7687"}}}}));
  // Only the read mode travels with the RUN.
  EXPECT_EQ(sent[0].extra, (dbtype::Map{{"mode", "r"}}));  // no bookmarks, no time-out

  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::string error;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"no record",
       {Ok(RunMeta(-1, {"ttl", "servers"})), Rows({})},
       "no routing table record",
       false},
      {"unparsable record",
       {Ok(RunMeta(-1, {"ttl", "servers"})), Rows({{"soon", servers}})},
       "unable to parse routing table",
       false},
      {"no procedure",
       {Fail("Orv.ClientError.Procedure.ProcedureNotFound", "no such procedure"),
        Answer{{testing::Ignored()}}},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bolt3Fixture g;
    g.Ready();
    for (const Answer& a : c.answers) g.script.Add(a);
    auto got = g.c->GetRoutingTable(kBg, {}, {}, "", "");
    ASSERT_FALSE(got.ok());
    if (c.error.empty()) {
      auto refusal = Refusal(got.error());
      ASSERT_NE(refusal, nullptr) << got.error().Message();
      EXPECT_EQ(refusal->Feature, "routing");
      EXPECT_EQ(refusal->Reason, "requires cluster setup");
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // Only the missing procedure fails the connection, since only that case gets a server FAILURE.
    EXPECT_EQ(g.c->HasFailed(), c.failed);
  }
}

TEST(Bolt3Test, ReadErrorEndsTheConnectionAndTheListenerHearsNothing) {
  Bolt3Fixture f;
  f.Ready();
  f.script.Add(Ok(RunMeta()));
  Answer drop;
  drop.messages.push_back(testing::Record({1}));
  // The server closes the socket after one record.
  drop.close = true;
  f.script.Add(drop);
  auto s = f.c->Run(kBg, Command{"A"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(f.c->Next(kBg, *s).Record);
  NextResult n = f.c->Next(kBg, *s);
  // The read error reaches the caller as is.
  EXPECT_EQ(n.Err.Message(), "EOF");
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_TRUE(f.logger->Has("error bolt3: EOF"));
  // A read error makes the connection dead without a word to the listener.
  EXPECT_TRUE(f.listener.io_errors.empty());
  // Reset cuts the stream off: it is neither current nor finished any more.
  f.c->Reset(kBg);
  EXPECT_EQ(f.c->Next(kBg, *s).Err.Message(), "invalid stream handle");
  EXPECT_EQ(f.c->Consume(kBg, *s).error().Message(), "invalid stream handle");
}

TEST(Bolt3Test, FailedGoodbyeLeavesTheConnectionDeadUnreported) {
  Bolt3Fixture f;
  f.Ready();
  // Every write fails from here on, GOODBYE included.
  f.conn->write_error = base::New("broken pipe");
  f.c->Close(kBg);
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_TRUE(f.listener.io_errors.empty());
  // The socket is still closed, exactly once.
  EXPECT_EQ(f.conn->close_calls.load(), 1);
}

TEST(Bolt3Test, ReAuthClosesOnlyWhenTheTokenChanged) {
  Bolt3Fixture f;
  f.Ready();
  // An unchanged token closes nothing and writes nothing.
  EXPECT_FALSE(f.c->ReAuth(kBg, {f.tokens}));
  EXPECT_EQ(f.Writes(), 0u);
  EXPECT_TRUE(f.c->IsAlive());

  // Another connection flags the token as expired, so the next ReAuth closes even though the token
  // is the same.
  f.c->ResetAuth();
  EXPECT_FALSE(f.c->ReAuth(kBg, {f.tokens}));
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_TRUE(f.logger->Has(
      "info bolt3: Closing connection because auth token expired (informed by other connection)"));

  Bolt3Fixture g;
  g.Ready();
  // A rotated password changes the token, so ReAuth closes with GOODBYE.
  g.tokens->Set(testing::BasicAuth("kiv", "rotated"));
  EXPECT_FALSE(g.c->ReAuth(kBg, {g.tokens}));
  EXPECT_FALSE(g.c->IsAlive());
  EXPECT_EQ(g.SentNames(), std::vector<std::string>{"GOODBYE"});
}

TEST(Bolt3Test, ZonedDateTimesTravelInTheLegacyForm) {
  Bolt3Fixture f;
  f.Ready();
  const dbtype::DateTime berlin(1'700'000'000, 0, *dbtype::Zone::Named("Europe/Berlin"));
  // The scripted server reads parameters in the UTC forms only and refuses the request; what
  // counts here is what the connection wrote.
  (void)f.c->Run(kBg, Command{"RETURN $t", {{"t", berlin}}}, TxConfig{});
  ASSERT_FALSE(f.conn->writes.empty());
  const testing::Bytes& sent = f.conn->writes.back();
  // Reports whether the last write contains the byte 0xB3 directly followed by the given tag.
  auto has = [&](uint8_t tag) {
    const uint8_t want[] = {0xB3, tag};
    return std::search(sent.begin(), sent.end(), std::begin(want), std::end(want)) != sent.end();
  };
  EXPECT_TRUE(has('f'));   // wall-clock seconds, nanoseconds, zone name
  EXPECT_FALSE(has('i'));  // the UTC form
}

}  // namespace
}  // namespace orvane::bolt
