// graphd's Bolt server driven over loopback by the test client: versions, logins, transactions,
// result streaming, failure handling, routing, concurrency and dropped connections.
#include "graphd/server/bolt_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "graphd/engine.h"
#include "graphd/server/auth.h"
#include "graphd/server/testing/bolt_client.h"

namespace orvane::dbtype {
// gtest prints a Value through this in failure messages, using the client's textual description.
void PrintTo(const Value& v, std::ostream* os) { *os << graphd::server::testing::DescribeValue(v); }
}  // namespace orvane::dbtype

namespace graphd::server {
namespace {

using testing::BoltClient;
using testing::QueryResult;
using testing::Reply;
using Clock = std::chrono::system_clock;

// A fixed instant that the authenticator's clock always returns, so the fresh token expires an
// hour after it and the stale one a second before, whatever the wall clock says.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));
// The extra map that sends a RUN or BEGIN to the database "main".
const dbtype::Map kOnMain{{"db", "main"}};

// Answers -1 for a value that is not an integer, which fails every comparison it is used in here.
int64_t IntOf(const dbtype::Value& v) {
  const int64_t* i = v.Get<int64_t>();
  return i ? *i : -1;
}

// Only a boolean true counts; an absent has_more marks the last batch of a result.
bool HasMore(const Reply& r) {
  auto it = r.meta.find("has_more");
  return it != r.meta.end() && it->second == dbtype::Value(true);
}

class BoltServerTest : public ::testing::Test {
 protected:
  // Each test starts with strict logins and Bolt 6.0 as the highest version; tests that need
  // another setup call StartServer again.
  void SetUp() override { StartServer(false, BoltVersion{6, 0}); }

  void StartServer(bool accept_any, BoltVersion max_version, SessionOptions options = {},
                   ServerLimits limits = {}) {
    // The old server goes first: it holds references to engine_ and auth_, and its destructor's
    // Stop waits for its sessions, so both must outlive it before they are replaced.
    server_.reset();
    engine_ = std::move(*Engine::Open({}));
    auth_ = std::make_unique<Authenticator>(
        std::vector<UserEntry>{{"alice", "secret", {"admin", "reader"}},
                               {"bob", "hunter2", {"reader"}}},
        std::vector<TokenEntry>{{"fresh-token", "alice", kNow + std::chrono::hours(1)},
                                {"stale-token", "alice", kNow - std::chrono::seconds(1)}},
        accept_any, [] { return kNow; });
    options.max_version = max_version;
    options.advertised_address = "graph.example:7687";
    server_ = std::make_unique<BoltServer>(*engine_, *auth_, options,
                                           logger::MakeLogger(logger::Level::kError, false, {}),
                                           limits);
    // Port 0 lets the system choose a free port; Start returns the one bound.
    auto port = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = *port;
    // Version 5.0 is at or below every maximum the tests configure, the lowest being 5.4; the
    // database is created with WAIT so it exists when the test begins.
    auto setup = Connect(BoltVersion{5, 0});  // within every configured maximum
    ASSERT_TRUE(setup->Query("CREATE DATABASE main WAIT")->ok());
  }

  // A logged-in client on Bolt 5.8.
  std::unique_ptr<BoltClient> Connect(BoltVersion version = {5, 8}) {
    // Dials, handshakes at exactly the requested version, then logs in as the admin user with the
    // correct password.
    auto client = BoltClient::Dial("127.0.0.1", port_);
    EXPECT_TRUE(client.ok());
    EXPECT_EQ(*(*client)->Handshake(version), version);
    auto login = (*client)->Login("alice", "secret");
    EXPECT_TRUE(login.ok() && login->success()) << (login.ok() ? login->Describe() : "");
    return std::move(*client);
  }

  // Runs an auto-commit statement on "main" and expects success.
  QueryResult MustRun(BoltClient& client, const std::string& query,
                      const dbtype::Map& params = {}) {
    // result.ok() is the transport and result->ok() the statement; on either failure an empty
    // QueryResult comes back, so callers see no records.
    auto result = client.Query(query, params, kOnMain);
    EXPECT_TRUE(result.ok() && result->ok())
        << query << ": "
        << (result.ok() ? result->run.Describe() + " " + result->pull.summary.Describe()
                        : result.error().Message());
    return result.ok() ? *result : QueryResult{};
  }

  // A client in a transaction that created a :Held node, so holding main's writer lock; null
  // when that failed.
  std::unique_ptr<BoltClient> HoldWriterLock() {
    // BEGIN is exchanged alone; RUN and PULL are then pipelined, and the lock is held once the
    // PULL's summary succeeds. The transaction stays open until the caller sends COMMIT.
    auto holder = Connect();
    bool held = (holder->SendBegin(kOnMain), holder->Exchange())->success();
    holder->SendRun("CREATE (:Held)", {}, {});
    holder->SendPull(-1);
    held = held && holder->Flush().ok() && holder->Receive()->success() &&
           holder->Stream()->summary.success();
    EXPECT_TRUE(held);
    return held ? std::move(holder) : nullptr;
  }

  // A fresh connection per count; its auto-commit read waits for an open writer, so a count
  // reflects transactions that have ended.
  int64_t Count(const std::string& label) {
    auto client = Connect();
    QueryResult r = MustRun(*client, "MATCH (n:" + label + ") RETURN n");
    return static_cast<int64_t>(r.pull.records.size());
  }

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<BoltServer> server_;
  int port_ = 0;
};

// Covers every minor version from 5.0 to 5.8 and 6.0, each with a procedure call, a zoned
// date-time and a list parameter echoed back; a read-only statement's summary type is "r".
TEST_F(BoltServerTest, EveryOfferedVersionLogsInAndRunsStatements) {
  const std::vector<BoltVersion> versions = {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4},
                                             {5, 5}, {5, 6}, {5, 7}, {5, 8}, {6, 0}};
  for (BoltVersion v : versions) {
    SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
    auto client = Connect(v);
    QueryResult r = MustRun(*client,
                            "CALL dbms.components() YIELD name, edition, versions "
                            "RETURN name, edition, versions",
                            {});
    EXPECT_EQ(r.run.meta["fields"], dbtype::Value(dbtype::List{"name", "edition", "versions"}));
    ASSERT_EQ(r.pull.records.size(), 1u);
    EXPECT_EQ(r.pull.records[0][0], dbtype::Value("Orvane Kernel"));
    EXPECT_EQ(r.pull.records[0][1], dbtype::Value("altus"));
    // A zoned date-time travels in the version's structure and back unchanged.
    QueryResult t = MustRun(*client, "RETURN datetime({timezone: 'UTC'}) AS now, $echo AS echo",
                            {{"echo", dbtype::List{1, "two", 3.5, nullptr}}});
    ASSERT_EQ(t.pull.records.size(), 1u);
    EXPECT_TRUE(t.pull.records[0][0].Is<dbtype::DateTime>());
    EXPECT_EQ(t.pull.records[0][1], dbtype::Value(dbtype::List{1, "two", 3.5, nullptr}));
    EXPECT_EQ(t.pull.summary.Text("type"), "r");
  }
}

// With 5.4 as the server's maximum, the offer whose range reaches 5.8 is answered 5.4, lower
// offers get their own version, and an offer with nothing in common is answered 0.0 and the
// connection closed.
TEST_F(BoltServerTest, HandshakeCapsAtTheConfiguredMaximum) {
  StartServer(false, BoltVersion{5, 4});
  struct Case {
    std::array<uint32_t, 4> proposals;
    BoltVersion want;
  };
  const std::vector<Case> cases = {
      // The client's usual proposals: manifest, 5.0-5.8, 4.2-4.4, 3.
      {{0x000001FF, 0x00080805, 0x00020404, 0x00000003}, {5, 4}},
      {{0x00000305, 0, 0, 0}, {5, 3}},
      {{0x00020404, 0x00000003, 0, 0}, {4, 4}},
      {{0x00000104, 0, 0, 0}, {0, 0}},  // nothing in common
  };
  for (const Case& c : cases) {
    auto client = BoltClient::Dial("127.0.0.1", port_);
    ASSERT_TRUE(client.ok());
    auto got = (*client)->HandshakeRaw(c.proposals);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    if (c.want.major == 0) {
      EXPECT_TRUE((*client)->ClosedByPeer());
    }
  }
}

// Each failed login must answer the expected code, keep the password out of the message and end
// the connection; each success is checked by asking the system database for the current user.
TEST_F(BoltServerTest, LoginOutcomes) {
  struct Case {
    std::string name;
    BoltVersion version;
    dbtype::Map auth;
    std::string failure_code;  // "" for success
  };
  // The 5.0 cases carry the credentials in HELLO, as their names say; the token logins carry no
  // principal.
  const std::vector<Case> cases = {
      {"password",
       {5, 8},
       {{"scheme", "basic"}, {"principal", "alice"}, {"credentials", "secret"}},
       ""},
      {"password in HELLO",
       {5, 0},
       {{"scheme", "basic"}, {"principal", "alice"}, {"credentials", "secret"}},
       ""},
      {"token", {5, 8}, {{"scheme", "bearer"}, {"credentials", "fresh-token"}}, ""},
      {"wrong password",
       {5, 8},
       {{"scheme", "basic"}, {"principal", "alice"}, {"credentials", "guess"}},
       "Orv.ClientError.Security.Unauthorized"},
      {"wrong password in HELLO",
       {5, 0},
       {{"scheme", "basic"}, {"principal", "alice"}, {"credentials", "guess"}},
       "Orv.ClientError.Security.Unauthorized"},
      {"unknown user",
       {5, 1},
       {{"scheme", "basic"}, {"principal", "mallory"}, {"credentials", "secret"}},
       "Orv.ClientError.Security.Unauthorized"},
      {"unknown token",
       {5, 8},
       {{"scheme", "bearer"}, {"credentials", "forged"}},
       "Orv.ClientError.Security.Unauthorized"},
      {"expired token",
       {6, 0},
       {{"scheme", "bearer"}, {"credentials", "stale-token"}},
       "Orv.ClientError.Security.TokenExpired"},
      {"no credentials", {5, 8}, {{"scheme", "none"}}, "Orv.ClientError.Security.Unauthorized"},
      {"empty basic",
       {5, 8},
       {{"scheme", "basic"}, {"principal", ""}, {"credentials", ""}},
       "Orv.ClientError.Security.Unauthorized"},
  };
  for (const Case& c : cases) {
    // Each text must lex to one token whose kind and text match: escapes are decoded, a doubled
    // backquote inside a backquoted name stands for one, a parameter's name may be backquoted, and
    // both inequality spellings come out as "<>".
    SCOPED_TRACE(c.name);
    auto client = BoltClient::Dial("127.0.0.1", port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Handshake(c.version).ok());
    auto reply = (*client)->LoginWith(c.auth);
    ASSERT_TRUE(reply.ok());
    if (c.failure_code.empty()) {
      EXPECT_TRUE(reply->success()) << reply->Describe();
      auto who = (*client)->Query("SHOW CURRENT USER", {}, {{"db", "system"}});
      ASSERT_TRUE(who.ok() && who->ok());
      ASSERT_EQ(who->pull.records.size(), 1u);
      EXPECT_EQ(who->pull.records[0][0], dbtype::Value("alice"));
    } else {
      ASSERT_TRUE(reply->failure()) << reply->Describe();
      EXPECT_EQ(reply->Text("code"), c.failure_code);
      // The real password is "secret"; no failure message may contain it, even when the guess was
      // different.
      EXPECT_EQ(reply->Text("message").find("secret"), std::string::npos);
      EXPECT_TRUE((*client)->ClosedByPeer());
    }
  }
}

// With accept-any on, empty basic credentials, a wrong password and scheme none all log in, and
// each can write.
TEST_F(BoltServerTest, AcceptAnyCredentialsLetsEveryLoginIn) {
  StartServer(true, BoltVersion{6, 0});
  const std::vector<dbtype::Map> logins = {
      {{"scheme", "basic"}, {"principal", ""}, {"credentials", ""}},
      {{"scheme", "basic"}, {"principal", "alice"}, {"credentials", "wrong"}},
      {{"scheme", "none"}},
  };
  for (const dbtype::Map& auth : logins) {
    auto client = BoltClient::Dial("127.0.0.1", port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE((*client)->Handshake({5, 8}).ok());
    auto reply = (*client)->LoginWith(auth);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->success()) << reply->Describe();
    auto r = (*client)->Query("CREATE (:Open) RETURN 1 AS one", {}, kOnMain);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ok()) << r->pull.summary.Describe();
  }
}

TEST_F(BoltServerTest, LogoffThenLogonChangesTheUser) {
  auto client = Connect();
  // LOGOFF leaves the connection open but logged out, and the LOGON after it may name another
  // user.
  ASSERT_TRUE((client->SendLogoff(), client->Exchange())->success());
  client->SendLogon({{"scheme", "basic"}, {"principal", "bob"}, {"credentials", "hunter2"}});
  auto logon = client->Exchange();
  ASSERT_TRUE(logon.ok() && logon->success()) << logon->Describe();
  auto who = client->Query("SHOW CURRENT USER", {}, {{"db", "system"}});
  ASSERT_TRUE(who.ok() && who->ok());
  const auto* fields = who->run.meta["fields"].Get<dbtype::List>();
  ASSERT_TRUE(fields && fields->size() >= 2);
  // Only the first two fields are fixed; further ones may follow.
  EXPECT_EQ(dbtype::List(fields->begin(), fields->begin() + 2), (dbtype::List{"user", "roles"}));
  ASSERT_EQ(who->pull.records.size(), 1u);
  EXPECT_EQ(who->pull.records[0][0], dbtype::Value("bob"));
  EXPECT_EQ(who->pull.records[0][1], dbtype::Value(dbtype::List{"reader"}));
}

// An auto-commit write reports type "rw", a bookmark, the database and its counters, here one node
// created.
TEST_F(BoltServerTest, AutoCommitWritesAreVisibleAndCarryABookmark) {
  auto writer = Connect();
  QueryResult created = MustRun(*writer, "CREATE (n:Auto {v: $v}) RETURN n.v AS v", {{"v", 7}});
  EXPECT_EQ(created.pull.summary.Text("type"), "rw");
  EXPECT_FALSE(created.pull.summary.Text("bookmark").empty());
  EXPECT_EQ(created.pull.summary.Text("db"), "main");
  auto stats = created.pull.summary.meta["stats"].Get<dbtype::Map>();
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->at("nodes-created"), dbtype::Value(1));
  EXPECT_EQ(Count("Auto"), 1);
}

TEST_F(BoltServerTest, ExplicitTransactionCommitsOrRollsBack) {
  auto client = Connect();
  auto other = Connect();  // reads after each transaction ended (a reader waits for the writer)
  // Pipelined as the client's one-call query does: BEGIN, RUN, PULL, then COMMIT.
  client->SendBegin(kOnMain);
  client->SendRun("CREATE (:Tx {n: 1})", {}, {});
  client->SendPull(1000);
  ASSERT_TRUE(client->Flush().ok());
  // Replies come in request order: BEGIN, RUN (with qid 0, the transaction's first statement),
  // then the PULL's records and summary.
  EXPECT_TRUE(client->Receive()->success());
  auto run = client->Receive();
  EXPECT_EQ(run->meta["qid"], dbtype::Value(0));
  EXPECT_TRUE(client->Stream()->summary.success());
  auto commit = (client->SendCommit(), client->Exchange());
  ASSERT_TRUE(commit->success());
  EXPECT_FALSE(commit->Text("bookmark").empty());
  // The second connection sees the node only after COMMIT.
  EXPECT_EQ(MustRun(*other, "MATCH (n:Tx) RETURN n").pull.records.size(), 1u);

  // All four requests go out in one write; BEGIN, RUN, PULL and ROLLBACK each answer SUCCESS, the
  // PULL with no records since the CREATE returns none.
  client->SendBegin(kOnMain);
  client->SendRun("CREATE (:Tx {n: 2})", {}, {});
  client->SendPull(-1);
  client->SendRollback();
  ASSERT_TRUE(client->Flush().ok());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(client->Receive()->success());
  // Only the committed node remains; the rolled-back one left nothing.
  EXPECT_EQ(Count("Tx"), 1);
}

// Both RUNs are sent before any PULL, so their results are held side by side; each PULL's second
// argument picks its statement by qid, numbered in RUN order from 0.
TEST_F(BoltServerTest, StatementsOfATransactionAreAddressedByQid) {
  auto client = Connect();
  ASSERT_TRUE((client->SendBegin(kOnMain), client->Exchange())->success());
  client->SendRun("RETURN 'first' AS a", {}, {});
  client->SendRun("RETURN 'second' AS b", {}, {});
  client->SendPull(-1, 0);
  client->SendPull(-1, 1);
  ASSERT_TRUE(client->Flush().ok());
  EXPECT_EQ(client->Receive()->meta["qid"], dbtype::Value(0));
  EXPECT_EQ(client->Receive()->meta["qid"], dbtype::Value(1));
  auto first = client->Stream();
  ASSERT_EQ(first->records.size(), 1u);
  EXPECT_EQ(first->records[0][0], dbtype::Value("first"));
  auto second = client->Stream();
  ASSERT_EQ(second->records.size(), 1u);
  EXPECT_EQ(second->records[0][0], dbtype::Value("second"));
  EXPECT_TRUE((client->SendCommit(), client->Exchange())->success());
}

TEST_F(BoltServerTest, PullStreamsLargeResultsInBatches) {
  auto client = Connect();
  dbtype::List ids;
  for (int i = 0; i < 2500; ++i) ids.push_back(i);
  // FOREACH creates 2500 nodes in one statement from the list parameter.
  MustRun(*client, "FOREACH (i IN $ids | CREATE (:Row {i: i}))", {{"ids", ids}});
  const std::string query = "MATCH (r:Row) RETURN r.i AS i ORDER BY i";

  // Auto-commit: 1000, 1000, then the last 500 with the final summary.
  client->SendRun(query, {}, kOnMain);
  // The RUN is exchanged alone; each PULL of 1000 is then flushed and its batch read before the
  // next is sent.
  ASSERT_TRUE(client->Exchange()->success());
  std::vector<size_t> batches;
  int64_t expected = 0;
  for (;;) {
    client->SendPull(1000);
    ASSERT_TRUE(client->Flush().ok());
    auto batch = client->Stream();
    ASSERT_TRUE(batch.ok() && batch->summary.success()) << batch->summary.Describe();
    for (const auto& record : batch->records) EXPECT_EQ(IntOf(record[0]), expected++);
    batches.push_back(batch->records.size());
    // has_more is set on the first two batches; only the last summary carries the bookmark.
    if (!HasMore(batch->summary)) {
      EXPECT_FALSE(batch->summary.Text("bookmark").empty());
      break;
    }
    // Bounds the loop if has_more never clears; three batches are expected.
    ASSERT_LT(batches.size(), 10u);
  }
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));

  // In a transaction: a partial PULL, then DISCARD of the rest ends the result.
  ASSERT_TRUE((client->SendBegin(kOnMain), client->Exchange())->success());
  client->SendRun(query, {}, {});
  client->SendPull(2000);
  client->SendDiscard(-1);
  client->SendCommit();
  ASSERT_TRUE(client->Flush().ok());
  // The BEGIN reply was read above, so this first reply is the RUN's.
  EXPECT_TRUE(client->Receive()->success());
  auto part = client->Stream();
  EXPECT_EQ(part->records.size(), 2000u);
  EXPECT_TRUE(HasMore(part->summary));
  auto discarded = client->Stream();
  EXPECT_TRUE(discarded->records.empty());
  EXPECT_TRUE(discarded->summary.success());
  EXPECT_FALSE(HasMore(discarded->summary));
  EXPECT_TRUE(client->Receive()->success());
}

// After a FAILURE every request is answered IGNORED until RESET: here the PULL, BEGIN, RUN and
// PULL after the bad RUN, four in all. The RUN and PULL after RESET run normally.
TEST_F(BoltServerTest, FailureIgnoresEverythingUntilReset) {
  auto client = Connect();
  client->SendRun("MATCH (n RETURN n", {}, kOnMain);
  client->SendPull(-1);
  client->SendBegin(kOnMain);
  client->SendRun("RETURN 1 AS one", {}, kOnMain);
  client->SendPull(-1);
  client->SendReset();
  client->SendRun("RETURN 1 AS one", {}, kOnMain);
  client->SendPull(-1);
  ASSERT_TRUE(client->Flush().ok());
  auto failure = client->Receive();
  ASSERT_TRUE(failure->failure());
  EXPECT_EQ(failure->Text("code"), "Orv.ClientError.Statement.SyntaxError");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(client->Receive()->ignored()) << i;
  EXPECT_TRUE(client->Receive()->success());  // RESET
  EXPECT_TRUE(client->Receive()->success());  // RUN
  auto rows = client->Stream();
  ASSERT_EQ(rows->records.size(), 1u);
  EXPECT_EQ(rows->records[0][0], dbtype::Value(1));
}

// An unknown database fails both an auto-commit RUN and a BEGIN with a client error; RESET clears
// the failed state before the next try.
TEST_F(BoltServerTest, UnknownDatabaseIsAClientError) {
  auto client = Connect();
  for (bool explicit_tx : {false, true}) {
    if (explicit_tx) {
      client->SendBegin({{"db", "missing"}});
    } else {
      client->SendRun("RETURN 1 AS one", {}, {{"db", "missing"}});
    }
    auto reply = client->Exchange();
    ASSERT_TRUE(reply->failure());
    EXPECT_EQ(reply->Text("code").rfind("Orv.ClientError.", 0), 0u) << reply->Describe();
    EXPECT_TRUE((client->SendReset(), client->Exchange())->success());
  }
}

// A uniqueness constraint on (path, id) plus one node at ('c', '1'); the transaction's second
// CREATE repeats that pair.
TEST_F(BoltServerTest, ConstraintViolationArrivesOnThePullAndResetUndoes) {
  auto client = Connect();
  MustRun(*client,
          "CREATE CONSTRAINT doc_path IF NOT EXISTS FOR (d:Doc) REQUIRE (d.path, d.id) IS UNIQUE");
  MustRun(*client, "CREATE (:Doc {path: 'c', id: '1'})");

  ASSERT_TRUE((client->SendBegin(kOnMain), client->Exchange())->success());
  client->SendRun("CREATE (:Doc {path: 'c', id: '2'})", {}, {});
  client->SendPull(-1);
  client->SendRun("CREATE (d:Doc {path: $p, id: $id}) RETURN elementId(d) AS ref",
                  {{"p", "c"}, {"id", "1"}}, {});
  client->SendPull(1000);
  client->SendCommit();
  ASSERT_TRUE(client->Flush().ok());
  EXPECT_TRUE(client->Receive()->success());
  EXPECT_TRUE(client->Stream()->summary.success());
  auto run = client->Receive();
  // The violation is found while the statement runs on the PULL, so RUN answers SUCCESS and the
  // error arrives as the PULL's summary with no records.
  EXPECT_TRUE(run->success()) << run->Describe();  // the RUN itself succeeds
  auto pull = client->Stream();
  EXPECT_TRUE(pull->records.empty());
  ASSERT_TRUE(pull->summary.failure()) << pull->summary.Describe();
  EXPECT_EQ(pull->summary.Text("gql_status"), "22N79");
  EXPECT_EQ(pull->summary.Text("code").rfind("Orv.ClientError.", 0), 0u);
  auto diagnostic = pull->summary.meta["diagnostic_record"].Get<dbtype::Map>();
  ASSERT_NE(diagnostic, nullptr);
  EXPECT_EQ(diagnostic->at("_classification"), dbtype::Value("CLIENT_ERROR"));
  // After the failure the COMMIT is IGNORED, and RESET rolls back the whole transaction, including
  // the id '2' node its first statement created.
  EXPECT_TRUE(client->Receive()->ignored());  // COMMIT
  EXPECT_TRUE((client->SendReset(), client->Exchange())->success());
  // The whole transaction is gone: the first node alone remains.
  auto rows = MustRun(*client, "MATCH (d:Doc) RETURN d.id AS id");
  ASSERT_EQ(rows.pull.records.size(), 1u);
  EXPECT_EQ(rows.pull.records[0][0], dbtype::Value("1"));
}

// The HELLO carries a routing context; each ROUTE then answers a table with a positive ttl and
// WRITE, READ and ROUTE entries, all at the address StartServer configured, whatever address the
// client sent.
TEST_F(BoltServerTest, RouteAnswersTheAdvertisedAddress) {
  auto client = BoltClient::Dial("127.0.0.1", port_);
  ASSERT_TRUE((*client)->Handshake({5, 8}).ok());
  (*client)->SendHello({{"user_agent", "t/1"}, {"routing", dbtype::Map{{"address", "x:1"}}}});
  ASSERT_TRUE((*client)->Exchange()->success());
  (*client)->SendLogon({{"scheme", "basic"}, {"principal", "alice"}, {"credentials", "secret"}});
  ASSERT_TRUE((*client)->Exchange()->success());
  for (const std::string db : {"main", ""}) {
    dbtype::Map extra;
    if (!db.empty()) extra["db"] = db;
    (*client)->SendRoute({{"address", "x:1"}}, {}, extra);
    auto reply = (*client)->Exchange();
    ASSERT_TRUE(reply->success()) << reply->Describe();
    auto rt = reply->meta["rt"].Get<dbtype::Map>();
    ASSERT_NE(rt, nullptr);
    // With no db in the ROUTE, the table is for "system".
    EXPECT_EQ(rt->at("db"), dbtype::Value(db.empty() ? "system" : db));
    EXPECT_GT(IntOf(rt->at("ttl")), 0);
    auto servers = rt->at("servers").Get<dbtype::List>();
    ASSERT_NE(servers, nullptr);
    std::vector<std::string> roles;
    for (const dbtype::Value& s : *servers) {
      const auto& entry = *s.Get<dbtype::Map>();
      roles.push_back(*entry.at("role").Get<std::string>());
      EXPECT_EQ(entry.at("addresses"), dbtype::Value(dbtype::List{"graph.example:7687"}));
    }
    EXPECT_EQ(roles, (std::vector<std::string>{"WRITE", "READ", "ROUTE"}));
  }
  // TELEMETRY is acknowledged.
  EXPECT_TRUE(((*client)->SendTelemetry(1), (*client)->Exchange())->success());
}

// Eight threads each run 25 increment transactions on one counter; if two read-modify-writes
// interleaved, an update would be lost and the final value would fall short of 200.
TEST_F(BoltServerTest, ConcurrentTransactionsLoseNoUpdates) {
  {
    auto client = Connect();
    MustRun(*client, "CREATE (:Counter {n: 0})");
  }
  constexpr int kThreads = 8;
  constexpr int kIncrements = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto client = Connect();
      for (int i = 0; i < kIncrements; ++i) {
        client->SendBegin(kOnMain);
        auto begun = client->Exchange();
        client->SendRun("MATCH (c:Counter) SET c.n = c.n + 1 RETURN c.n AS n", {}, {});
        client->SendPull(1000);
        client->SendCommit();
        // Replies are read in order: BEGIN (above), RUN, the PULL stream, COMMIT; the first
        // failing step counts one failure for that increment.
        if (!begun.ok() || !begun->success() || !client->Flush().ok() ||
            !client->Receive()->success() || !client->Stream()->summary.success() ||
            !client->Receive()->success()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto client = Connect();
  auto rows = MustRun(*client, "MATCH (c:Counter) RETURN c.n AS n");
  ASSERT_EQ(rows.pull.records.size(), 1u);
  EXPECT_EQ(IntOf(rows.pull.records[0][0]), kThreads * kIncrements);
}

// The dropped connection closes with its transaction open and the writer lock held; the next
// writer's commit succeeds only if that transaction was rolled back, and the dropped node must not
// exist.
TEST_F(BoltServerTest, DroppedConnectionLeavesNothingAndFreesTheWriter) {
  auto dropped = Connect();
  ASSERT_TRUE((dropped->SendBegin(kOnMain), dropped->Exchange())->success());
  dropped->SendRun("CREATE (:Dropped)", {}, {});
  dropped->SendPull(-1);
  ASSERT_TRUE(dropped->Flush().ok());
  ASSERT_TRUE(dropped->Receive()->success());
  ASSERT_TRUE(dropped->Stream()->summary.success());  // the writer lock is held now
  dropped->Close();

  // The next writer gets the lock once the dropped transaction is rolled back.
  auto next = Connect();
  ASSERT_TRUE((next->SendBegin(kOnMain), next->Exchange())->success());
  next->SendRun("CREATE (:Next)", {}, {});
  next->SendPull(-1);
  next->SendCommit();
  ASSERT_TRUE(next->Flush().ok());
  EXPECT_TRUE(next->Receive()->success());
  EXPECT_TRUE(next->Stream()->summary.success());
  EXPECT_TRUE(next->Receive()->success());
  EXPECT_EQ(Count("Dropped"), 0);
  EXPECT_EQ(Count("Next"), 1);
}

// GOODBYE with an open transaction: the RUN and PULL succeed, then the server closes without
// committing, so the node is gone.
TEST_F(BoltServerTest, GoodbyeRollsBackAndCloses) {
  auto client = Connect();
  ASSERT_TRUE((client->SendBegin(kOnMain), client->Exchange())->success());
  client->SendRun("CREATE (:Left)", {}, {});
  client->SendPull(-1);
  client->SendGoodbye();
  ASSERT_TRUE(client->Flush().ok());
  EXPECT_TRUE(client->Receive()->success());
  EXPECT_TRUE(client->Stream()->summary.success());
  EXPECT_TRUE(client->ClosedByPeer());
  EXPECT_EQ(Count("Left"), 0);
}

// PULL, COMMIT and ROLLBACK out of order each answer FAILURE; RESET after each makes the
// connection usable for the next case.
TEST_F(BoltServerTest, RequestsOutOfPlaceFail) {
  struct Case {
    std::string name;
    void (*send)(BoltClient&);
  };
  const std::vector<Case> cases = {
      {"PULL without RUN", [](BoltClient& c) { c.SendPull(-1); }},
      {"COMMIT without BEGIN", [](BoltClient& c) { c.SendCommit(); }},
      {"ROLLBACK without BEGIN", [](BoltClient& c) { c.SendRollback(); }},
  };
  auto client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send(*client);
    auto reply = client->Exchange();
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->failure()) << reply->Describe();
    EXPECT_TRUE((client->SendReset(), client->Exchange())->success());
  }
  // A statement before the login ends the connection.
  auto raw = BoltClient::Dial("127.0.0.1", port_);
  ASSERT_TRUE((*raw)->Handshake({5, 8}).ok());
  (*raw)->SendRun("RETURN 1 AS one", {}, {});
  // Before login, the server answers the RUN with FAILURE and closes.
  auto reply = (*raw)->Exchange();
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->failure());
  EXPECT_TRUE((*raw)->ClosedByPeer());
}

// Limits short enough for a test; each case waits for the server to act on one of them.
SessionOptions ShortLimits() {
  // Limits short enough for the test to wait out; the 1 MiB message limit is crossed by the last
  // case of the test below.
  SessionOptions o;
  o.handshake_timeout = std::chrono::milliseconds(200);
  o.auth_timeout = std::chrono::milliseconds(400);
  o.read_timeout = std::chrono::milliseconds(200);
  o.idle_timeout = std::chrono::milliseconds(300);
  o.max_message_bytes = 1 << 20;
  return o;
}

// A chunk's two-byte big-endian length: 100 gives {0, 100} and 65535 gives {255, 255}; the size
// must fit in 16 bits, since higher bits are dropped.
std::vector<uint8_t> ChunkHeader(size_t size) {
  return {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFF)};
}

// Each case leaves the server one reason to close: silence before the handshake, no login after
// it, silence after login, a half-sent message, or an oversized message, the last two kinds
// drawing a Request.Invalid FAILURE first.
TEST_F(BoltServerTest, FrontDoorLimitsCloseTheConnection) {
  StartServer(false, BoltVersion{6, 0}, ShortLimits());
  struct Case {
    std::string name;
    std::function<void(BoltClient&)> act;  // after Dial; then the server must close
    std::string failure_code;              // the FAILURE sent before closing, if any
  };
  const std::vector<Case> cases = {
      {"silent before the handshake", [](BoltClient&) {}, ""},
      {"no login after the handshake", [](BoltClient& c) { ASSERT_TRUE(c.Handshake({5, 8}).ok()); },
       ""},
      {"idle after the login",
       [](BoltClient& c) {
         ASSERT_TRUE(c.Handshake({5, 8}).ok());
         ASSERT_TRUE(c.Login("alice", "secret")->success());
       },
       ""},
      {"a message that never ends",
       [](BoltClient& c) {
         ASSERT_TRUE(c.Handshake({5, 8}).ok());
         ASSERT_TRUE(c.Login("alice", "secret")->success());
         // The header declares 100 bytes but resize leaves only 10 after it (12 bytes in all), so
         // the message never completes.
         std::vector<uint8_t> part = ChunkHeader(100);
         part.resize(12, 0xB1);
         ASSERT_TRUE(c.SendRaw(part).ok());
       },
       ""},
      {"a large message before the login",
       [](BoltClient& c) {
         ASSERT_TRUE(c.Handshake({5, 8}).ok());
         std::vector<uint8_t> big;
         // Four full chunks of 65535 bytes, each 65537 bytes with its header: 262140 bytes
         // declared before any login.
         for (int i = 0; i < 4; ++i) {  // 256 KiB declared in chunks; only the first is read
           std::vector<uint8_t> chunk = ChunkHeader(65535);
           chunk.resize(65537, 0x80);
           big.insert(big.end(), chunk.begin(), chunk.end());
         }
         ASSERT_TRUE(c.SendRaw(big).ok());
       },
       "Orv.ClientError.Request.Invalid"},
      {"a message over the limit after the login",
       [](BoltClient& c) {
         ASSERT_TRUE(c.Handshake({5, 8}).ok());
         ASSERT_TRUE(c.Login("alice", "secret")->success());
         // 2 << 20 is 2 MiB of 'x', twice max_message_bytes of 1 << 20.
         c.SendRun("RETURN $s AS s", {{"s", std::string(2 << 20, 'x')}}, kOnMain);
         ASSERT_TRUE(c.Flush().ok());
       },
       "Orv.ClientError.Request.Invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = BoltClient::Dial("127.0.0.1", port_);
    ASSERT_TRUE(client.ok());
    c.act(**client);
    if (!c.failure_code.empty()) {
      auto reply = (*client)->Receive();
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_TRUE(reply->failure()) << reply->Describe();
      EXPECT_EQ(reply->Text("code"), c.failure_code);
    }
    EXPECT_TRUE((*client)->ClosedByPeer());
  }
  // A well-behaved client is still served.
  auto client = Connect();
  EXPECT_TRUE(MustRun(*client, "RETURN 1 AS one").ok());
}

TEST_F(BoltServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  StartServer(false, BoltVersion{6, 0}, {}, ServerLimits{.max_connections = 3});
  // StartServer's own connection may not have ended yet, so the third one may or may not be
  // served; the fourth is over the limit either way.
  auto first = Connect();
  auto second = Connect();
  auto third = BoltClient::Dial("127.0.0.1", port_);
  ASSERT_TRUE(third.ok());
  auto fourth = BoltClient::Dial("127.0.0.1", port_);
  ASSERT_TRUE(fourth.ok());
  // The fourth connection is accepted and then closed at once by the acceptor; the first, admitted
  // earlier, still runs statements.
  EXPECT_TRUE((*fourth)->ClosedByPeer());
  EXPECT_TRUE(MustRun(*first, "RETURN 1 AS one").ok());
}

// An idle transaction keeps the writer lock only until its time-out: a waiting writer then goes
// on, and the idle client learns of it on its next request.
TEST_F(BoltServerTest, IdleTransactionIsRolledBackAtItsTimeOut) {
  auto idle = Connect();
  dbtype::Map begin = kOnMain;
  // The BEGIN's tx_timeout bounds how long this transaction may live.
  begin["tx_timeout"] = int64_t{300};
  ASSERT_TRUE((idle->SendBegin(begin), idle->Exchange())->success());
  idle->SendRun("CREATE (:Abandoned)", {}, {});
  idle->SendPull(-1);
  ASSERT_TRUE(idle->Flush().ok());
  ASSERT_TRUE(idle->Receive()->success());
  ASSERT_TRUE(idle->Stream()->summary.success());  // holds the writer lock now

  auto writer = Connect();
  // This auto-commit write blocks on the writer lock until the idle transaction reaches its
  // time-out and is rolled back; MustRun expects it then to succeed.
  EXPECT_TRUE(MustRun(*writer, "CREATE (:Waited)").ok());  // waits for the time-out

  idle->SendRun("CREATE (:Late)", {}, {});
  auto late = idle->Exchange();
  ASSERT_TRUE(late.ok());
  // The timed-out transaction is gone, so the idle client's next RUN fails with
  // TransactionTimedOut; after RESET it runs again, and of the three labels only the waiting
  // writer's node exists.
  EXPECT_EQ(late->Text("code"), "Orv.ClientError.Transaction.TransactionTimedOut");
  EXPECT_TRUE((idle->SendReset(), idle->Exchange())->success());
  EXPECT_TRUE(MustRun(*idle, "RETURN 1 AS one").ok());
  EXPECT_EQ(Count("Abandoned"), 0);
  EXPECT_EQ(Count("Waited"), 1);
  EXPECT_EQ(Count("Late"), 0);
}

// The replies to BEGIN, RUN, PULL n and COMMIT, sent one by one or all in one write, then RESET;
// each as its text, with a bookmark's value left out (every commit has its own).
std::vector<std::string> Transact(BoltClient& client, const std::string& query, int64_t n,
                                  bool whole, const dbtype::Map& begin = kOnMain) {
  // Collects in order the BEGIN and RUN replies, one line per record, the PULL summary, and the
  // COMMIT and RESET replies; a transport error becomes a line of its own.
  std::vector<std::string> out;
  auto add = [&](base::Result<Reply> reply) {
    if (!reply.ok()) return out.push_back("transport: " + reply.error().Message());
    // Every commit gets a different bookmark, so its value is replaced before Describe to let the
    // two modes compare equal.
    if (reply->meta.count("bookmark")) reply->meta["bookmark"] = "(bookmark)";
    out.push_back(reply->Describe());
  };
  auto stream = [&] {
    auto pulled = client.Stream();
    if (!pulled.ok()) return out.push_back("transport: " + pulled.error().Message());
    for (const dbtype::List& record : pulled->records) {
      out.push_back("RECORD " + testing::DescribeValue(dbtype::Value(record)));
    }
    add(pulled->summary);
  };
  client.SendBegin(begin);
  // Stepwise, each request is exchanged before the next is sent.
  if (!whole) add(client.Exchange());
  client.SendRun(query, {}, {});
  if (!whole) add(client.Exchange());
  client.SendPull(n);
  // Stepwise, the PULL is flushed and its stream read; the Flush result is dropped, since a
  // transport failure shows in the stream.
  if (!whole) (void)client.Flush(), stream();
  client.SendCommit();
  // Whole, all four requests go out in one flush and the BEGIN, RUN and PULL replies are read
  // back; in both modes the Exchange below reads the COMMIT reply, stepwise also sending it.
  if (whole) {
    (void)client.Flush();
    add(client.Receive());
    add(client.Receive());
    stream();
  }
  add(client.Exchange());
  // RESET clears any failure so the next transaction starts clean.
  add((client.SendReset(), client.Exchange()));
  return out;
}

// A transaction sent whole, as a client's one-call query sends it, runs its statement and commit
// as one job; its client sees the replies it would get one request at a time.
TEST_F(BoltServerTest, TransactionSentWholeAnswersAsOneByOne) {
  auto client = Connect();
  // Unique k on :Whole and two nodes at k 0 and 1 give every case fixed rows to read and a key to
  // collide with; "a failing write" repeats k 0 in both modes.
  MustRun(*client, "CREATE CONSTRAINT one_k IF NOT EXISTS FOR (n:Whole) REQUIRE n.k IS UNIQUE");
  MustRun(*client, "CREATE (:Whole {k: 0}), (:Whole {k: 1})");
  struct Case {
    const char* name;
    std::string query;
    int64_t n;
    int64_t created;  // :Whole nodes each run adds
  };
  const Case cases[] = {
      {"a write", "CREATE (n:Whole {k: $k}) RETURN n.k - $k AS zero", -1, 1},
      {"a write whose rows are partly pulled",
       "MATCH (n:Whole) WHERE n.k < 2 CREATE (:Whole {k: $k + n.k}) RETURN n.k AS k", 1, 2},
      {"a read", "MATCH (n:Whole {k: 0}) RETURN n.k AS k", 1000, 0},
      {"a failing write", "CREATE (:Whole {k: 0})", -1, 0},
      {"a syntax error", "CREATE (:Whole", -1, 0},
  };
  // k moves by 10 per run: the first case writes 10 then 20, the second 30, 31 then 40, 41, so no
  // run collides with another and n.k < 2 still matches only the first two nodes.
  int64_t k = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run writes keys of its own, so both can commit.
    auto next_query = [&] {
      std::string q = c.query;
      // Every $k in the query is replaced textually by the current k; a query without $k is left
      // as it is.
      for (size_t at; (at = q.find("$k")) != std::string::npos;) q.replace(at, 2, std::to_string(k));
      k += 10;
      return q;
    };
    const int64_t before = Count("Whole");
    std::vector<std::string> stepwise = Transact(*client, next_query(), c.n, false);
    std::vector<std::string> whole = Transact(*client, next_query(), c.n, true);
    EXPECT_EQ(whole, stepwise);
    // Each case runs twice, so the count grows by twice one run's nodes: 2 for the write, 4 for
    // the partly pulled one, 0 for the rest.
    EXPECT_EQ(Count("Whole"), before + 2 * c.created);
  }
}

// A transaction sent whole waits for the writer lock to its own time-out, then fails and leaves
// nothing.
TEST_F(BoltServerTest, TransactionSentWholeEndsAtItsTimeOut) {
  // The holder keeps the writer lock until it commits at the end of the test.
  auto holder = HoldWriterLock();
  ASSERT_NE(holder, nullptr);

  auto waiter = Connect();
  dbtype::Map begin = kOnMain;
  begin["tx_timeout"] = int64_t{200};
  std::vector<std::string> replies = Transact(*waiter, "CREATE (:Waiter)", -1, true, begin);
  // Five replies and no records: BEGIN and RUN succeed, the PULL fails with LockAcquisitionTimeout
  // once the tx_timeout of 200 runs out, the COMMIT does not succeed, and RESET does.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].rfind("SUCCESS", 0), 0u) << replies[0];
  EXPECT_EQ(replies[1].rfind("SUCCESS", 0), 0u) << replies[1];
  EXPECT_NE(replies[2].find("Orv.TransientError.Transaction.LockAcquisitionTimeout"),
            std::string::npos)
      << replies[2];
  EXPECT_NE(replies[3].rfind("SUCCESS", 0), 0u) << replies[3];  // the COMMIT: past the time-out
  EXPECT_EQ(replies[4].rfind("SUCCESS", 0), 0u) << replies[4];

  // Committing the holder shows its node kept and the waiter's absent.
  holder->SendCommit();
  EXPECT_TRUE(holder->Exchange()->success());
  EXPECT_EQ(Count("Held"), 1);
  EXPECT_EQ(Count("Waiter"), 0);
}

// The same wait in an auto-commit statement: the tx_timeout in the RUN's extra map ends it with
// the same code on the PULL summary.
TEST_F(BoltServerTest, LockWaitEndsWithTheWaitersTimeOut) {
  auto holder = HoldWriterLock();
  ASSERT_NE(holder, nullptr);

  auto waiter = Connect();
  dbtype::Map extra = kOnMain;
  extra["tx_timeout"] = int64_t{200};
  auto waited = waiter->Query("CREATE (:Waiter)", {}, extra);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->pull.summary.Text("code"), "Orv.TransientError.Transaction.LockAcquisitionTimeout");

  holder->SendCommit();
  EXPECT_TRUE(holder->Exchange()->success());
  EXPECT_EQ(Count("Held"), 1);
  EXPECT_EQ(Count("Waiter"), 0);
}

}  // namespace
}  // namespace graphd::server
