/*
 * Tests the one-call helpers against a driver whose pool and router are fakes. Each test queues
 * fake connections and the record streams they will serve, then calls ExecuteQuery, GetRecordValue
 * or ExecuteWrite. Afterwards it inspects what the connections recorded (calls, transaction
 * configs, commands) and the harness counters. Harness wires the fakes into the driver through its
 * transport and session factory, counting sessions and collecting retry waits instead of sleeping.
 * Connections are queued with Next before the call, and the retry and bookmark tests rely on them
 * being handed out in queued order.
 */
#include "orvane/execute_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/db/fake_transport.h"
#include "orvane/session_impl.h"

namespace orvane {
namespace {

using internal::db::FakeConnection;
using internal::db::FakePool;
using internal::db::FakeRecord;
using internal::db::FakeRouter;
using internal::db::FakeStep;
using internal::db::FakeStream;
using testing::Contains;
using testing::HasSubstr;

// A routing driver over a fake pool and router; sessions never really wait between attempts.
struct Harness {
  Harness() {
    internal::db::Transport transport;
    // Every pool and router the driver asks for is the harness's single fake, so tests can read
    // its borrows, cleanups and readers after the call.
    transport.NewPool = [this](std::shared_ptr<const config::Config>, internal::db::ConnectFunc,
                               std::shared_ptr<log::Logger>, std::string,
                               std::shared_ptr<homedb::Cache>) { return pool; };
    transport.NewRouter =
        [this](std::string, internal::db::RoutersResolver, internal::db::RoutingContext,
               std::shared_ptr<internal::db::SessionPool>, std::chrono::nanoseconds,
               std::shared_ptr<log::Logger>, std::string) { return router; };
    // An empty connect function; connections come only from the fake pool's queue.
    transport.NewConnectFunc = [](internal::db::Connector) { return internal::db::ConnectFunc(); };
    DriverServices services{transport, nullptr};
    // Wraps the real session factory. Each session's wait between retries is recorded and returns
    // at once, and `sessions` counts the sessions opened, which lets tests check that argument
    // failures open none.
    services.NewSession = [this](auto&&... args) {
      std::shared_ptr<Session> s = MakeSession(std::forward<decltype(args)>(args)...);
      std::dynamic_pointer_cast<session>(s)->sleep = [this](const base::Context&,
                                                            std::chrono::nanoseconds d) {
        waits.push_back(d);
        return base::Error();
      };
      ++sessions;
      return s;
    };
    // Built with the services above, so sessions and connections all come from the fakes.
    driver = *NewDriverWithServices("orvane://kiv-db:7687", nullptr, {}, services);
  }
  // Queues a fresh connection for the pool to hand out and returns it, so the test can script its
  // streams and inspect its calls afterwards.
  std::shared_ptr<FakeConnection> Next() {
    auto conn = std::make_shared<FakeConnection>();
    pool->conns.push_back(conn);
    return conn;
  }

  base::Context ctx;
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<Driver> driver;
  std::vector<std::chrono::nanoseconds> waits;
  int sessions = 0;
};

// Two records under keys name and age and a summary with two nodes created; tests check the counts
// of 2 and the first name "alice".
FakeStream People() {
  FakeStream s;
  s.keys = {"name", "age"};
  s.records = {FakeRecord({"alice", 30}), FakeRecord({"kiv", 2})};
  s.summary.Counters = {{"nodes-created", 2}};
  return s;
}

// A plain function pointer held in std::function; ExecuteQuery recognises exactly this target and
// takes the run-then-commit path without calling it.
const ResultTransformerFactory<EagerResult> kEager = EagerResultTransformer;

TEST(ExecuteQueryTest, EagerResultOfAWrite) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(People());
  // The database setting travels through executeQuerySessionConfig into the session, which is why
  // the connection sees "SelectDatabase kiv".
  auto result =
      ExecuteQuery<EagerResult>(h.ctx, h.driver, "CREATE (p:Person) RETURN p.name, p.age",
                                dbtype::Map{{"n", 2}}, kEager, {ExecuteQueryWithDatabase("kiv")});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Keys, (std::vector<std::string>{"name", "age"}));
  ASSERT_EQ(result->Records.size(), 2u);
  EXPECT_EQ(result->Records[0].Get("name").first, dbtype::Value("alice"));
  EXPECT_EQ(result->Summary.Counters().NodesCreated(), 2);
  // The parameters reach the summary's query unchanged.
  EXPECT_EQ(result->Summary.Query().Parameters(), (dbtype::Map{{"n", 2}}));
  EXPECT_THAT(conn->calls, Contains("SelectDatabase kiv"));
  EXPECT_THAT(conn->calls, Contains("Telemetry 3"));
  EXPECT_EQ(conn->sync_messages, std::vector<bool>{false});
  EXPECT_EQ(conn->tx_configs.at(0).Mode, internal::db::WriteMode);
  EXPECT_TRUE(conn->returned);
  EXPECT_EQ(h.pool->cleanups, 1);  // the session was closed
}

TEST(ExecuteQueryTest, ReadRouting) {
  Harness h;
  auto conn = h.Next();
  // Routing only changes which session call runs: Read selects ExecuteQueryRead, which borrows
  // from the router's readers and opens a read-mode transaction.
  auto read = [](ExecuteQueryConfiguration& c) { c.Routing = Read; };
  ASSERT_TRUE(ExecuteQuery<EagerResult>(h.ctx, h.driver, "RETURN 1", {}, kEager, {read}).ok());
  EXPECT_EQ(conn->tx_configs.at(0).Mode, internal::db::ReadMode);
  EXPECT_EQ(h.pool->borrows.at(0).servers, h.router->readers);
}

TEST(ExecuteQueryTest, CallsShareTheDriversBookmarkManager) {
  Harness h;
  auto first = h.Next(), second = h.Next();
  first->commit_bookmark = "bm:1";
  // Both calls use the driver's ExecuteQueryBookmarkManager by default, so the bookmark from the
  // first commit is sent with the second call's transaction.
  ASSERT_TRUE(ExecuteQuery<EagerResult>(h.ctx, h.driver, "CREATE ()", {}, kEager).ok());
  ASSERT_TRUE(ExecuteQuery<EagerResult>(h.ctx, h.driver, "MATCH (n) RETURN n", {}, kEager).ok());
  EXPECT_EQ(second->tx_configs.at(0).Bookmarks, std::vector<std::string>{"bm:1"});
}

TEST(ExecuteQueryTest, UnsupportedRoutingStillClosesItsSession) {
  Harness h;
  // 2 is neither Write nor Read, so selectTxFunctionApi fails after the session is already open.
  // The call must still close it (one cleanup) and must not borrow a connection.
  auto two = [](ExecuteQueryConfiguration& c) { c.Routing = 2; };
  auto result = ExecuteQuery<EagerResult>(h.ctx, h.driver, "RETURN 1", {}, kEager, {two});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "unsupported routing control, expected 0 (Write) or 1 (Read) but got: 2");
  EXPECT_EQ(h.sessions, 1);
  EXPECT_EQ(h.pool->cleanups, 1);
  EXPECT_TRUE(h.pool->borrows.empty());
}

TEST(ExecuteQueryTest, MissingArguments) {
  Harness h;
  // Both argument checks run before any session is made, so the session count stays 0.
  auto no_driver = ExecuteQuery<EagerResult>(h.ctx, nullptr, "RETURN 1", {}, kEager);
  EXPECT_EQ(no_driver.error().Message(), "nil is not a valid Driver argument.");
  auto no_factory = ExecuteQuery<EagerResult>(h.ctx, h.driver, "RETURN 1", {}, nullptr);
  EXPECT_THAT(no_factory.error().Message(),
              testing::StartsWith("nil is not a valid ResultTransformer function argument."));
  EXPECT_EQ(h.sessions, 0);

  // A factory returning null passes the up-front check. The failure comes inside the work, so
  // nothing commits and no retry wait is recorded.
  ResultTransformerFactory<EagerResult> none = [] {
    return std::unique_ptr<ResultTransformer<EagerResult>>();
  };
  auto conn = h.Next();
  auto no_transformer = ExecuteQuery<EagerResult>(h.ctx, h.driver, "RETURN 1", {}, none);
  EXPECT_EQ(no_transformer.error().Message(),
            "expected the result transformer function to return a valid ResultTransformer "
            "instance, but got nil");
  EXPECT_EQ(conn->Count("TxCommit"), 0);
  EXPECT_TRUE(h.waits.empty());
}

// Records of a failed attempt never reach the value: each attempt has its own transformer.
TEST(ExecuteQueryTest, RetriedAttemptStartsAFreshTransformer) {
  Harness h;
  auto first = h.Next(), second = h.Next();
  FakeStream failing = People();
  // A transient deadlock makes the session retry on the second connection after one recorded wait.
  // The value holds only the second attempt's two records, not four.
  failing.fail =
      base::Make<db::OrvaneError>("Orv.TransientError.Transaction.DeadlockDetected", "deadlock");
  first->streams.push_back(failing);
  second->streams.push_back(People());
  auto result = ExecuteQuery<EagerResult>(h.ctx, h.driver, "MATCH (p) RETURN p", {}, kEager);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Records.size(), 2u);
  EXPECT_EQ(h.waits.size(), 1u);
  // The first connection is not read after it has been handed back.
  EXPECT_EQ(first->reads_after_return, 0);
}

// The eager transformer cannot fail once the query is read, so its commit leaves with the query;
// a lost connection after that leaves the commit's outcome unknown, which is never retried.
TEST(ExecuteQueryTest, EagerQuerySendsItsCommitWithTheQuery) {
  Harness h;
  auto conn = h.Next();
  // The fake accepts a run and commit sent together. The eager path fetches everything (FetchSize
  // -1) in one RunTxThenCommit and then reads the commit's reply as one TxCommit.
  conn->pipelines_commit = true;
  conn->streams.push_back(People());
  auto result = ExecuteQuery<EagerResult>(h.ctx, h.driver, "MATCH (p) RETURN p", {}, kEager);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Records.size(), 2u);
  EXPECT_EQ(conn->commands.at(0).FetchSize, -1);
  EXPECT_EQ(conn->Count("RunTxThenCommit"), 1);
  EXPECT_EQ(conn->Count("TxCommit"), 1);  // reads the commit's reply

  // Here the stream ends early and the connection is lost during the pipelined commit, so the
  // outcome is unknown. It is reported as a connectivity error, and the second connection is never
  // borrowed.
  Harness lost;
  auto dying = lost.Next();
  lost.Next();  // a second connection, which must stay unused
  dying->pipelines_commit = true;
  FakeStream cut = People();
  cut.fail = errorutil::EndOfStream();
  cut.lost = true;
  dying->streams.push_back(cut);
  auto failed = ExecuteQuery<EagerResult>(lost.ctx, lost.driver, "CREATE (p) RETURN p", {}, kEager);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "ConnectivityError: Connection lost during commit: EOF");
  EXPECT_EQ(lost.pool->borrows.size(), 1u);
  // The commit's reply is never read.
  EXPECT_EQ(dying->Count("TxCommit"), 0);
}

// An eager transformer made by a factory of the caller's own is recognised too.
TEST(ExecuteQueryTest, EagerTransformerOfAnotherFactory) {
  Harness h;
  auto conn = h.Next();
  conn->pipelines_commit = true;
  conn->streams.push_back(People());
  // A lambda is not the function pointer, so the target check fails. The dynamic_cast on the
  // transformer it returns then selects the eager path.
  auto result = ExecuteQuery<EagerResult>(h.ctx, h.driver, "MATCH (p) RETURN p", {},
                                          [] { return EagerResultTransformer(); });
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->Keys, (std::vector<std::string>{"name", "age"}));
  EXPECT_EQ(result->Records.size(), 2u);
  EXPECT_EQ(conn->Count("RunTxThenCommit"), 1);
}

// A transformer whose Accept may fail keeps the commit for after the work.
TEST(ExecuteQueryTest, OtherTransformersCommitAfterTheWork) {
  // Counts accepted records; Complete returns the count, so two records give 2.
  struct Counting final : ResultTransformer<int> {
    int n = 0;
    base::Error Accept(const db::Record&) override {
      ++n;
      return base::Error();
    }
    base::Result<int> Complete(const std::vector<std::string>&, const ResultSummary&) override {
      return n;
    }
  };
  Harness h;
  auto conn = h.Next();
  // Even on a connection that accepts a pipelined commit, a non-eager transformer runs the query
  // alone and commits only after Accept and Complete succeed.
  conn->pipelines_commit = true;
  conn->streams.push_back(People());
  auto count = ExecuteQuery<int>(h.ctx, h.driver, "MATCH (p) RETURN p", {},
                                 [] { return std::make_unique<Counting>(); });
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(conn->Count("RunTx"), 1);
  EXPECT_EQ(conn->Count("RunTxThenCommit"), 0);
}

TEST(ExecuteQueryTest, QueryAndCloseErrorsAreCombined) {
  Harness h;
  // Closing the driver first makes the call fail with the closed-driver message, and the session's
  // Close fails with the same message. CombineErrors puts the close error after the operation's,
  // so Unwrap yields the operation's error.
  ASSERT_FALSE(h.driver->Close(h.ctx));
  auto result = ExecuteQuery<EagerResult>(h.ctx, h.driver, "RETURN 1", {}, kEager);
  ASSERT_FALSE(result.ok());
  const std::string closed = "Trying to create session on closed driver";
  EXPECT_EQ(result.error().Message(),
            "error " + closed + " occurred after previous error " + closed);
  EXPECT_EQ(result.error().Unwrap().Message(), closed);
}

TEST(GetRecordValueTest, ExactTypesOnly) {
  const dbtype::DateTime when(1700000000, 0);
  // Six columns, one per kind; values match the keys by position.
  db::Record record{{"alice", nullptr, 30, dbtype::Map{{"a", 1}}, dbtype::List{1, "x"}, when},
                    {"name", "none", "age", "props", "tags", "at"}};

  auto name = GetRecordValue<std::string>(record, "name");
  EXPECT_EQ(name.Value, "alice");
  EXPECT_FALSE(name.IsNil);
  EXPECT_FALSE(name.Err);

  auto none = GetRecordValue<std::string>(record, "none");
  EXPECT_EQ(none.Value, "");
  EXPECT_TRUE(none.IsNil);
  EXPECT_FALSE(none.Err);

  // An Integer is not converted to a string: Value stays empty, IsNil is false, and the error
  // names both kinds.
  auto age = GetRecordValue<std::string>(record, "age");
  EXPECT_EQ(age.Value, "");
  EXPECT_FALSE(age.IsNil);
  EXPECT_EQ(age.Err.Message(), "expected value to have type String but found type Integer");

  auto missing = GetRecordValue<std::string>(record, "nickname");
  EXPECT_EQ(missing.Err.Message(), "record value nickname not found");

  EXPECT_EQ(GetRecordValue<dbtype::Map>(record, "props").Value, (dbtype::Map{{"a", 1}}));
  EXPECT_EQ(GetRecordValue<dbtype::List>(record, "tags").Value, (dbtype::List{1, "x"}));
  EXPECT_EQ(GetRecordValue<dbtype::DateTime>(record, "at").Value, when);
  // A string column read as a DateTime fails the same way.
  EXPECT_TRUE(GetRecordValue<dbtype::DateTime>(record, "name").Err);
}

TEST(TypedExecuteWriteTest, ValueAndError) {
  Harness h;
  auto conn = h.Next();
  // A session opened directly rather than by ExecuteQuery. ExecuteWrite carries the typed vector
  // through std::any and casts it back.
  std::shared_ptr<Session> s = h.driver->NewSession(h.ctx, SessionConfig{.DatabaseName = "kiv"});
  auto value = ExecuteWrite<std::vector<int>>(
      h.ctx, s, [](ManagedTransaction&) -> base::Result<std::vector<int>> {
        return std::vector<int>{1, 2};
      });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, (std::vector<int>{1, 2}));
  EXPECT_EQ(conn->Count("TxCommit"), 1);

  // An error from the work comes back as the very same error, not wrapped.
  const base::Error own = base::New("docstore: precondition failed");
  auto failed =
      ExecuteWrite<int>(h.ctx, s, [&](ManagedTransaction&) -> base::Result<int> { return own; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), own);
  // This session belongs to the test, which must close it; Close reports no error.
  ASSERT_FALSE(s->Close(h.ctx));
}

}  // namespace
}  // namespace orvane
