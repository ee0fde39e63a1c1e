// The Bolt 5 connection's log-in, hints, re-authentication, routing and telemetry.
#include <gtest/gtest.h>

#include <memory>

#include "orvane/db/errors.h"
#include "orvane/internal/bolt/connection_fixture.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::bolt {
namespace {

TEST(Bolt5SetupTest, CredentialsInHelloOnFiveZero) {
  testing::ServerOptions options;
  options.credentials = testing::BasicAuth("kiv", "secret");
  ConnFixture f(5, options);
  dbtype::Map token = testing::BasicAuth("kiv", "secret");
  token.emplace("user_agent", "not the agent");
  f.tokens->Set(token);
  // The routing context given to Connect is copied into HELLO's "routing" field, as the check on
  // hello below shows; a null error means the log-in succeeded.
  ASSERT_FALSE(f.Connect(0, {}, {}, internal::db::RoutingContext{{"address", "localhost:7687"}}));
  auto sent = f.Sent();
  ASSERT_EQ(f.SentNames(), std::vector<std::string>{"HELLO"});
  const dbtype::Map& hello = sent[0].extra;
  // On minor 0 the credentials travel inside HELLO itself, and the token's own user_agent entry is
  // overridden by the connection's agent, so a caller cannot change what the server sees as the
  // agent.
  EXPECT_EQ(*hello.at("user_agent").Get<std::string>(), "kiv/1.0");
  EXPECT_EQ(*hello.at("principal").Get<std::string>(), "kiv");
  EXPECT_EQ(*hello.at("credentials").Get<std::string>(), "secret");
  EXPECT_EQ(hello.at("routing"), dbtype::Value(dbtype::Map{{"address", "localhost:7687"}}));
  // No bolt_agent key on minor 0; LogonFollowsHelloInTheSameWrite shows it appears only from minor
  // 3.
  EXPECT_EQ(hello.count("bolt_agent"), 0u);
  EXPECT_EQ(f.c->ConnId(), "bolt-7");
  EXPECT_EQ(f.c->ServerVersion(), "kiv-graphd/5.26.0");
  EXPECT_TRUE(f.logger->Has("info bolt5: Connected"));
  // A second Connect fails the state check.
  EXPECT_EQ(f.Connect(0).Message(), "invalid state 0, expected: [6]");
}

// From minor 1 the credentials leave HELLO and go in a separate LOGON, sent with HELLO in one
// write. Minors 1 and 2 send no bolt_agent; minors 3 and 8 do.
TEST(Bolt5SetupTest, LogonFollowsHelloInTheSameWrite) {
  struct Case {
    int minor;
    bool bolt_agent;
  } cases[] = {{1, false}, {2, false}, {3, true}, {8, true}};
  for (const Case& c : cases) {
    ConnFixture f;
    ASSERT_FALSE(f.Connect(c.minor));
    auto sent = f.Sent();
    ASSERT_EQ(f.SentNames(), (std::vector<std::string>{"HELLO", "LOGON"})) << c.minor;
    EXPECT_EQ(f.Writes(), 1u);
    EXPECT_EQ(sent[0].extra.count("credentials"), 0u);
    EXPECT_EQ(sent[0].extra.count("bolt_agent") == 1, c.bolt_agent) << c.minor;
    // LOGON carries the fixture's default token, which is also what RefusedLogIn's server rejects
    // by expecting a different password.
    EXPECT_EQ(sent[1].extra, testing::BasicAuth("kiv", "secret"));
    EXPECT_TRUE(f.c->IsAlive());
    EXPECT_EQ(f.c->Version(), (db::ProtocolVersion{5, c.minor}));
  }
}

TEST(Bolt5SetupTest, RefusedLogIn) {
  testing::ServerOptions options;
  options.credentials = testing::BasicAuth("kiv", "other");
  // The server expects "other" while the fixture's token says "secret", so LOGON gets a FAILURE.
  // Connect returns it, and the connection is left failed rather than closed.
  ConnFixture f(5, options);
  base::Error err = f.Connect(4);
  EXPECT_EQ(err.Message(),
            "OrvaneError: Orv.ClientError.Security.Unauthorized (The client is unauthorized due "
            "to authentication failure.)");
  EXPECT_TRUE(f.c->HasFailed());
  // The token manager's own failure sends nothing.
  ConnFixture g;
  // A failing token manager stops Connect before anything is encoded, and its error is returned as
  // it is, without wrapping.
  g.tokens->error = base::New("no token");
  EXPECT_EQ(g.Connect(4).Message(), "no token");
  EXPECT_EQ(g.Writes(), 0u);
}

// Each feature check runs before the first write. A refused feature leaves Writes at 0, so the
// server never sees a half-finished log-in.
TEST(Bolt5SetupTest, VersionChecksBeforeAnythingIsSent) {
  internal::db::NotificationConfig filters;
  filters.MinSev = "WARNING";
  {
    ConnFixture f;
    EXPECT_EQ(f.Connect(1, {}, filters).Message(),
              "Server localhost:7687 does not support: notification filtering (requires least "
              "server v5.7)");
    EXPECT_EQ(f.Writes(), 0u);
  }
  {
    ConnFixture f;
    // Minor 2 accepts the same filter, which is sent as a HELLO field.
    ASSERT_FALSE(f.Connect(2, {}, filters));
    EXPECT_EQ(*f.Sent()[0].extra.at("notifications_minimum_severity").Get<std::string>(),
              "WARNING");
  }
  {
    ConnFixture f;
    // The second field marks the token as coming from a session, which minor 0 refuses.
    ReAuthToken session{f.tokens, /*FromSession=*/true, false};
    EXPECT_EQ(f.Connect(0, session).Message(),
              "Server localhost:7687 does not support: session auth (requires least server v5.5)");
    EXPECT_EQ(f.Writes(), 0u);
  }
}

TEST(Bolt5SetupTest, Hints) {
  struct Case {
    const char* name;
    dbtype::Map hints;
    std::string line;  // logged at info level; empty for none
    bool telemetry;
    bool ssr;
  } cases[] = {
      {"all accepted",
       {{"connection.recv_timeout_seconds", int64_t{30}},
        {"telemetry.enabled", true},
        {"ssr.enabled", true}},
       "",
       true,
       true},
      {"zero timeout",
       {{"connection.recv_timeout_seconds", int64_t{0}}},
       "info bolt5: invalid \"connection.recv_timeout_seconds\" integer value: 0. Only strictly "
       "positive values are accepted\"",
       false,
       false},
      {"text timeout",
       {{"connection.recv_timeout_seconds", "30"}},
       "info bolt5: invalid \"connection.recv_timeout_seconds\" value: 30, ignoring hint. Only "
       "strictly positive integer values are accepted",
       false,
       false},
      {"text flag",
       {{"telemetry.enabled", "yes"}},
       "info bolt5: invalid \"telemetry.enabled\" value: yes, ignoring hint. Only boolean values "
       "are accepted",
       false,
       false},
      {"number flag",
       {{"ssr.enabled", int64_t{1}}},
       "info bolt5: invalid \"ssr.enabled\" value: 1, ignoring hint. Only boolean values are "
       "accepted",
       false,
       false},
  };
  // For each case the fake server sends the hints in its HELLO reply. A hint of the wrong type, or
  // a timeout of 0, is logged and ignored, leaving telemetry and SSR at their default of off.
  for (const Case& c : cases) {
    testing::ServerOptions options;
    options.hints = c.hints;
    ConnFixture f(5, options);
    ASSERT_FALSE(f.Connect(4)) << c.name;
    // An empty line means the case expects no particular log entry.
    if (!c.line.empty()) {
      EXPECT_TRUE(f.logger->Has(c.line)) << c.name;
    }
    EXPECT_EQ(f.c->IsSsrEnabled(), c.ssr) << c.name;
    bool acknowledged = false;
    // Telemetry only queues a report. It leaves with the next request, so TxBegin below carries it
    // when telemetry was enabled. Otherwise nothing is queued and the flag is never set.
    f.c->Telemetry(telemetry::API::ExecuteQuery, &acknowledged);
    f.Mark();
    // Two replies are always scripted. With telemetry off, BEGIN takes the first and the second is
    // never read.
    f.script.Add(Ok());  // TELEMETRY, when queued
    f.script.Add(Ok());  // BEGIN
    ASSERT_TRUE(f.c->TxBegin(kBg, TxConfig{}, true).ok()) << c.name;
    auto sent = f.SentNames();
    if (c.telemetry) {
      EXPECT_EQ(sent, (std::vector<std::string>{"TELEMETRY", "BEGIN"})) << c.name;
      EXPECT_EQ(f.Sent()[0].api, 3);
      // TELEMETRY and BEGIN share one write, and reading TELEMETRY's SUCCESS sets the caller's
      // flag. The report names ExecuteQuery by the api value 3.
      EXPECT_EQ(f.Writes(), 1u);
      EXPECT_TRUE(acknowledged);
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{"BEGIN"}) << c.name;
      EXPECT_FALSE(acknowledged);
    }
  }
}

TEST(Bolt5SetupTest, ReadTimeoutHintLimitsEveryRead) {
  testing::ServerOptions options;
  options.hints = {{"connection.recv_timeout_seconds", int64_t{30}}};
  ConnFixture f(5, options);
  ASSERT_FALSE(f.Connect(4));
  f.script.Add(Ok(RunMeta()));
  Answer silence;
  silence.silent = true;
  f.script.Add(silence);
  // Run reads only RUN's reply. The silent PULL reply is first waited on by Next, so the hint's
  // limit applies there.
  auto s = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{});
  ASSERT_TRUE(s.ok());
  base::Error err = f.c->Next(kBg, *s).Err;
  auto timeout = base::As<errorutil::ConnectionReadTimeout>(err);
  ASSERT_TRUE(timeout) << err.Message();
  // The error carries the hinted 30 seconds, and the timed-out read kills the connection.
  EXPECT_EQ(timeout->ReadTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(f.c->IsAlive());
}

TEST(Bolt5SetupTest, TelemetryNeedsFiveFour) {
  testing::ServerOptions options;
  options.hints = {{"telemetry.enabled", true}};
  ConnFixture f(5, options);
  // The server enables telemetry, but on minor 3 no TELEMETRY message is ever sent: BEGIN leaves
  // alone.
  ASSERT_FALSE(f.Connect(3));
  f.Mark();
  f.c->Telemetry(telemetry::API::ManagedTransaction, nullptr);
  f.script.Add(Ok());
  ASSERT_TRUE(f.c->TxBegin(kBg, TxConfig{}, true).ok());
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"BEGIN"});
}

// A report queued by a borrower that gave the connection back before its reply came is
// acknowledged to nobody: the borrower's flag may be gone by then.
TEST(Bolt5SetupTest, TelemetryAcknowledgedAfterAResetSetsNoFlag) {
  testing::ServerOptions options;
  options.hints = {{"telemetry.enabled", true}};
  ConnFixture f(5, options);
  ASSERT_FALSE(f.Connect(4));
  auto earlier = std::make_unique<bool>(false);
  f.c->Telemetry(telemetry::API::ExecuteQuery, earlier.get());
  // Reset returns the connection without sending the queued report. It stays queued and leaves
  // before the later one.
  f.c->Reset(kBg);
  // The earlier borrower's flag is destroyed here, before its reply arrives. Only `later` may be
  // written when the replies are read.
  earlier.reset();
  bool later = false;
  f.c->Telemetry(telemetry::API::ManagedTransaction, &later);
  f.Mark();
  f.script.Add(Ok());  // the earlier TELEMETRY
  f.script.Add(Ok());  // the later TELEMETRY
  f.script.Add(Ok());  // BEGIN
  ASSERT_TRUE(f.c->TxBegin(kBg, TxConfig{}, true).ok());
  // Both reports go out in queue order ahead of BEGIN, one reply each.
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"TELEMETRY", "TELEMETRY", "BEGIN"}));
  EXPECT_TRUE(later);
}

TEST(Bolt5SetupTest, ReAuth) {
  ConnFixture f;
  f.Ready(4);
  ReAuthToken same{f.tokens, false, false};
  // Unchanged token, no force: nothing is sent.
  EXPECT_FALSE(f.c->ReAuth(kBg, same));
  // The fixture's manager still returns the token used at log-in, so an unforced ReAuth sees no
  // change.
  EXPECT_EQ(f.Writes(), 0u);
  // Forced: LOGOFF and LOGON, and both replies are read.
  ReAuthToken forced{f.tokens, false, true};
  EXPECT_FALSE(f.c->ReAuth(kBg, forced));
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"LOGOFF", "LOGON"}));
  EXPECT_TRUE(f.logger->Has(
      "info bolt5: Re-authenticating connection because auth token expired (forced by "
      "verifyAuthentication)"));
  // A changed token: sent, the replies are left for the next operation.
  f.Mark();
  f.tokens->Set(testing::BasicAuth("alice", "wonderland"));
  // `same` holds the manager, not a token, so it is the manager's new token that is compared and
  // found changed. The replies are not read yet.
  EXPECT_FALSE(f.c->ReAuth(kBg, same));
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"LOGOFF", "LOGON"}));
  EXPECT_EQ(f.Sent()[1].extra, testing::BasicAuth("alice", "wonderland"));
  // The current auth already shows the new token right after sending, before either reply is read.
  EXPECT_EQ(f.c->GetCurrentAuth().second.Tokens, testing::BasicAuth("alice", "wonderland"));
  f.script.Add(Ok());
  ASSERT_TRUE(f.c->TxBegin(kBg, TxConfig{}, true).ok());  // reads LOGOFF's and LOGON's replies
  // After ResetAuth every ReAuth logs in again.
  ConnFixture g;
  g.Ready(4);
  g.c->ResetAuth();
  // Each ReAuth below is forced anyway. The log line checked after the loop shows that the stale
  // mark set by ResetAuth is recorded as a reason.
  for (int i = 0; i < 2; ++i) {
    g.Mark();
    EXPECT_FALSE(g.c->ReAuth(kBg, ReAuthToken{g.tokens, false, true}));
    EXPECT_EQ(g.SentNames(), (std::vector<std::string>{"LOGOFF", "LOGON"}));
  }
  EXPECT_TRUE(g.logger->Has(
      "info bolt5: Re-authenticating connection because auth token expired (informed by other "
      "connection)"));
}

// A manager of a fixed token is asked once, at log-in: a later ReAuth through it sends nothing and
// asks nothing, unless forced or told that the log-in went stale. Another manager is still asked.
TEST(Bolt5SetupTest, ReAuthThroughAFixedTokenManager) {
  ConnFixture f;
  f.tokens->fixed = true;
  f.Ready(4);
  // Log-in asked the fixed manager exactly once.
  ASSERT_EQ(f.tokens->calls, 1);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, false, false}));
  EXPECT_EQ(f.tokens->calls, 1);
  EXPECT_EQ(f.Writes(), 0u);
  auto other = std::make_shared<testing::FakeTokenManager>(testing::BasicAuth("alice", "wonder"));
  other->fixed = true;
  // A different manager does not count as the one used at log-in. It is asked for its token even
  // though it is fixed, and LOGOFF and LOGON are sent.
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{other, false, false}));
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(f.SentNames(), (std::vector<std::string>{"LOGOFF", "LOGON"}));

  ConnFixture g;
  g.tokens->fixed = true;
  g.Ready(4);
  // ResetAuth overrides the fixed-token shortcut: the manager is asked a second time and a
  // re-log-in is sent.
  g.c->ResetAuth();
  EXPECT_FALSE(g.c->ReAuth(kBg, ReAuthToken{g.tokens, false, false}));
  EXPECT_EQ(g.SentNames(), (std::vector<std::string>{"LOGOFF", "LOGON"}));
  EXPECT_EQ(g.tokens->calls, 2);
}

TEST(Bolt5SetupTest, RefusedReLogonSurfacesLater) {
  testing::ServerOptions options;
  options.credentials = testing::BasicAuth("kiv", "secret");
  ConnFixture f(5, options);
  f.Ready(4);
  f.tokens->Set(testing::BasicAuth("kiv", "wrong"));
  // ReAuth returns no error because LOGON's reply is not read yet. The Unauthorized FAILURE is met
  // by the next operation, Run.
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, false, false}));
  base::Error err = f.c->Run(kBg, Command{"RETURN 1"}, TxConfig{}).error();
  EXPECT_NE(err.Message().find("Orv.ClientError.Security.Unauthorized"), std::string::npos)
      << err.Message();
}

TEST(Bolt5SetupTest, ReAuthOnFiveZeroCloses) {
  ConnFixture f;
  f.Ready(0);
  // Minor 0 has no LOGOFF or LOGON, so even a forced ReAuth with an unchanged token does nothing.
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, false, true}));  // unchanged: nothing
  EXPECT_TRUE(f.c->IsAlive());
  EXPECT_EQ(f.c->ReAuth(kBg, ReAuthToken{f.tokens, true, false}).Message(),
            "Server localhost:7687 does not support: session auth (requires least server v5.5)");
  f.tokens->Set(testing::BasicAuth("alice", "wonderland"));
  // A changed token cannot be sent on minor 0. The connection says GOODBYE and closes, while
  // ReAuth itself still returns no error.
  EXPECT_FALSE(f.c->ReAuth(kBg, ReAuthToken{f.tokens, false, false}));
  EXPECT_EQ(f.SentNames(), std::vector<std::string>{"GOODBYE"});
  EXPECT_FALSE(f.c->IsAlive());
  EXPECT_TRUE(f.logger->Has(
      "info bolt5: Closing connection because auth token expired (informed by auth manager)"));
}

TEST(Bolt5SetupTest, RoutingTable) {
  ConnFixture f;
  f.Ready();
  dbtype::Map rt{
      {"ttl", int64_t{300}},
      {"db", "kiv"},
      {"servers",
       dbtype::List{dbtype::Map{{"role", "WRITE"}, {"addresses", dbtype::List{"a:7687"}}},
                    dbtype::Map{{"role", "READ"}, {"addresses", dbtype::List{"b:7687"}}},
                    dbtype::Map{{"role", "ROUTE"}, {"addresses", dbtype::List{"c:7687"}}}}}};
  f.script.Add(Ok({{"rt", rt}}));
  // The empty database and impersonated-user strings add nothing to ROUTE's extra map, which is
  // checked to be empty below. The bookmarks travel in their own field.
  auto table = f.c->GetRoutingTable(kBg, {{"address", "localhost:7687"}}, {"kiv:1"}, "", "");
  ASSERT_TRUE(table.ok()) << table.error().Message();
  // The reply's "rt" map is split by role: WRITE addresses become writers, READ readers and ROUTE
  // routers. The ttl is copied as given.
  EXPECT_EQ(table->TimeToLive, 300);
  EXPECT_EQ(table->Writers, std::vector<std::string>{"a:7687"});
  EXPECT_EQ(table->Readers, std::vector<std::string>{"b:7687"});
  EXPECT_EQ(table->Routers, std::vector<std::string>{"c:7687"});
  auto sent = f.Sent();
  ASSERT_EQ(f.SentNames(), std::vector<std::string>{"ROUTE"});
  EXPECT_TRUE(sent[0].extra.empty());
  EXPECT_EQ(sent[0].bookmarks, std::vector<std::string>{"kiv:1"});
  EXPECT_TRUE(f.logger->Has("info bolt5: Retrieving routing table"));

  f.script.Add(Ok());
  auto tx = f.c->TxBegin(kBg, TxConfig{}, true);
  ASSERT_TRUE(tx.ok());
  // ROUTE is refused inside a transaction with a state error, before anything is written.
  EXPECT_EQ(f.c->GetRoutingTable(kBg, {}, {}, "main", "alice").error().Message(),
            "invalid state 2, expected: [0]");
}

}  // namespace
}  // namespace orvane::bolt
