/*
 * Tests the session through a Harness that builds sessions over a fake pool, router and
 * home-database cache, and replaces the retry loop's sleep and clock with ones that record each
 * wait and move a fake time forward. Each test queues fake connections with Next, opens a session,
 * drives it through the public Session interface, and then checks what the fakes recorded:
 * borrows, transaction configs, calls, returns and reads after a return. The tests fall into three
 * groups: auto-commit queries and explicit transactions, connection acquisition and home-database
 * resolution, and managed transactions with their retry limits. Sessions capture the Harness by
 * pointer, so each Harness outlives the sessions it opens.
 */
#include "orvane/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "orvane/auth/auth.h"
#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/db/fake_transport.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/log/testing/recording_logger.h"
#include "orvane/session_impl.h"

namespace orvane {
namespace {

using internal::db::FakeConnection;
using internal::db::FakeConnectionBase;
using internal::db::FakePool;
using internal::db::FakeRecord;
using internal::db::FakeRouter;
using internal::db::FakeStep;
using internal::db::FakeStream;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Builds a stream with the single key "n" and records 1 to n. For example, Rows(3) yields {1},
// {2}, {3}. Rows(0) yields keys but no records, which a test uses to carry only a failure.
FakeStream Rows(int n) {
  FakeStream s;
  s.keys = {"n"};
  for (int i = 1; i <= n; ++i) s.records.push_back(FakeRecord({i}));
  return s;
}

// A server error in the transient class. TransientFailureThenSuccess shows the retry loop retrying
// it after a wait.
base::Error Transient() {
  return base::Make<db::OrvaneError>("Orv.TransientError.General.DatabaseUnavailable", "busy");
}
// A ConnectivityError around end of stream; its message reads "ConnectivityError: EOF". Tests pair
// it with alive = false when a failure should count as a dead connection.
base::Error Lost() { return base::Make<errorutil::ConnectivityError>(errorutil::EndOfStream()); }

// Sessions over a fake pool and router, with the retry loop's clock and sleep replaced.
struct Harness {
  // Gives every test a 30-second retry budget, so only a test that lowers it, like the first
  // Limits case, hits the time limit.
  Harness() { cfg.MaxTransactionRetryTime = std::chrono::seconds(30); }
  // The config is copied into SessionShared here, so a test must change cfg (FetchSize,
  // TelemetryDisabled, timeouts) before calling Open; later changes do not reach the session.
  std::shared_ptr<Session> Open(SessionConfig sc = {}) {
    // The driver-level credentials use no authentication. The session is given std::nullopt for
    // its own, so its auth_ refers to these.
    internal::db::ReAuthToken auth{auth::StaticTokenManager(auth::NoAuth()), false, false};
    auto shared = std::make_shared<const SessionShared>(
        SessionShared{std::make_shared<const config::Config>(cfg), router, pool, cache, log, auth});
    // Cast to the concrete session so the test can set its public sleep and now members.
    auto s =
        std::dynamic_pointer_cast<session>(MakeSession(ctx, shared, std::nullopt, std::move(sc)));
    // Records each wait and moves the fake clock forward by it. It returns sleep_error, so a test
    // can make the wait itself fail, as ContextEndedDuringTheWait does with Canceled.
    s->sleep = [this](const base::Context&, nanoseconds d) {
      waits.push_back(d);
      now += d;
      return sleep_error;
    };
    // Each reading adds 1 ms, so time moves even between waits. Because now is set, runRetriable
    // skips its steady-clock reading and starts the retry state from this clock.
    s->now = [this] { return now += milliseconds(1); };
    return s;
  }
  // A connection the pool hands out next.
  std::shared_ptr<FakeConnection> Next() {
    auto conn = std::make_shared<FakeConnection>();
    pool->conns.push_back(conn);
    return conn;
  }
  bool Logged(const std::string& line) const { return log->Has(line); }

  base::Context ctx;
  config::Config cfg;
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  // Tests call SetEnabled(true) before Get, both when seeding a guess and when reading back what a
  // session stored under "DEFAULT".
  std::shared_ptr<homedb::Cache> cache = *homedb::NewCache(homedb::DefaultCacheMaxSize);
  std::shared_ptr<log::testing::RecordingLogger> log =
      std::make_shared<log::testing::RecordingLogger>();
  std::vector<nanoseconds> waits;
  // An empty error means every fake wait succeeds.
  base::Error sleep_error;
  // The fake clock starts at the clock's epoch; both the sleep and now lambdas advance this one
  // value.
  base::Clock::time_point now{};
};

// Configurers run in the order given, so with Timeout(5 ms) followed by Timeout(0) the last wins
// and 0 is sent, as TransactionTimeouts checks.
TransactionConfigurer Timeout(nanoseconds t) {
  return [t](TransactionConfig& c) { c.Timeout = t; };
}

// ---- auto-commit queries and explicit transactions ----

TEST(SessionTest, ConfiguredBookmarksWithoutEmptyTexts) {
  // Without a manager, GetBookmarksInto clears the list and adds configured_ through a Set. With
  // {"a", "", "b"}, the constructor has already dropped "" and the Set yields {"a", "b"} in no
  // particular order.
  Harness h;
  auto conn = h.Next();
  auto s = h.Open(SessionConfig{.Bookmarks = {"a", "", "b"}, .DatabaseName = "kiv"});
  ASSERT_TRUE(s->BeginTransaction(h.ctx).ok());
  std::vector<std::string> sent = conn->tx_configs.at(0).Bookmarks;
  // Sorted because the Set gives no order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
}

TEST(SessionTest, FetchSize) {
  // Each pair is the session's setting and the fetch size expected on the wire. FetchDefault takes
  // the driver's 7, FetchAll becomes -1, and an explicit 5 is kept.
  const std::pair<int, int> cases[] = {{FetchDefault, 7}, {FetchAll, -1}, {5, 5}};
  for (const auto& [configured, want] : cases) {
    Harness h;
    h.cfg.FetchSize = 7;
    auto conn = h.Next();
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv", .FetchSize = configured});
    ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
    // Streaming the configured value labels the failing case.
    EXPECT_EQ(conn->commands.at(0).FetchSize, want) << configured;
  }
}

TEST(SessionTest, TransactionTimeouts) {
  Harness h;
  auto conn = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  // A timeout of -1 ms is refused; the message gives it in nanoseconds, -1 × 1,000,000 = -1000000.
  auto refused = s->BeginTransaction(h.ctx, {Timeout(milliseconds(-1))});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "Negative transaction timeouts are not allowed. Given: -1000000");
  // No borrow happened, so the check runs before any connection is acquired.
  EXPECT_TRUE(h.pool->borrows.empty());

  auto tx = s->BeginTransaction(
      h.ctx, {Timeout(milliseconds(5)), Timeout(nanoseconds(0)), [](TransactionConfig& c) {
                c.Metadata = dbtype::Map{{"app", "kiv"}};
              }});
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(conn->tx_configs.at(0).Timeout, nanoseconds(0));
  EXPECT_EQ(conn->tx_configs.at(0).Meta, (dbtype::Map{{"app", "kiv"}}));
  // An explicit begin is sent waiting, like ExecuteRead and ExecuteWrite, and unlike the
  // ExecuteQuery variants in ReadAndOneCallVariants.
  EXPECT_EQ(conn->sync_messages, std::vector<bool>{true});
}

TEST(SessionTest, AutoCommitWhileInExplicitTransaction) {
  Harness h;
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto tx = s->BeginTransaction(h.ctx);
  ASSERT_TRUE(tx.ok());

  auto run = s->Run(h.ctx, "RETURN 1");
  ASSERT_FALSE(run.ok());
  const std::string in_tx = "Trying to run auto-commit transaction while in explicit transaction";
  EXPECT_EQ(run.error().Message(), in_tx);
  // Run and BeginTransaction refuse while a transaction is open and log the refusal.
  EXPECT_TRUE(h.Logged("error session: " + in_tx));

  auto begin = s->BeginTransaction(h.ctx);
  ASSERT_FALSE(begin.ok());
  EXPECT_EQ(begin.error().Message(), "Session already has a pending transaction");
  EXPECT_TRUE(h.Logged("error session: Session already has a pending transaction"));

  // Cleared so that the earlier log lines cannot satisfy the next check.
  h.log->Clear();
  auto managed = s->ExecuteWrite(
      h.ctx, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); });
  ASSERT_FALSE(managed.ok());
  EXPECT_EQ(managed.error().Message(), "Session already has a pending transaction");
  // The managed call is refused with the same message but does not log it.
  EXPECT_FALSE(h.Logged("error session: Session already has a pending transaction"));

  ASSERT_FALSE((*tx)->Commit(h.ctx));
  // After the commit the session is free again for auto-commit queries.
  EXPECT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
}

TEST(SessionTest, NextRunBuffersTheHeldResult) {
  Harness h;
  auto first = h.Next();
  // Three rows; the test reads one before the next Run, leaving two to be buffered.
  first->streams.push_back(Rows(3));
  auto second = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto a = s->Run(h.ctx, "UNWIND [1, 2, 3] AS n RETURN n");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Next(h.ctx));
  // Starting a second auto-commit query makes the held result take its remaining rows into memory
  // and hand its connection back first.
  auto b = s->Run(h.ctx, "RETURN 2");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(first->returned);
  EXPECT_EQ(h.pool->borrows.size(), 2u);
  // The first connection went back before the second was borrowed: only one is out.
  EXPECT_EQ(h.pool->outstanding(), 1);
  // The two unread rows come from memory; reads_after_return stays 0.
  auto rest = (*a)->Collect(h.ctx);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 2u);
  EXPECT_EQ(first->reads_after_return, 0);
  // Close gives the second connection back, leaving nothing outstanding.
  ASSERT_FALSE(s->Close(h.ctx));
  EXPECT_EQ(h.pool->outstanding(), 0);
  EXPECT_EQ(second->reads_after_return, 0);
}

TEST(SessionTest, AutoCommitRecordsTheBookmarkWhenConsumed) {
  Harness h;
  auto conn = h.Next();
  auto manager = NewBookmarkManager();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv", .BookmarkManager = manager});
  auto res = s->Run(h.ctx, "CREATE ()");
  ASSERT_TRUE(res.ok());
  // The bookmark is set after Run but before Consume, so it is recorded when the result is
  // consumed, in both the session and the manager.
  conn->bookmark = "bm:1";
  ASSERT_TRUE((*res)->Consume(h.ctx).ok());
  EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"bm:1"});
  EXPECT_EQ(*manager->GetBookmarks(h.ctx), std::vector<std::string>{"bm:1"});
}

TEST(SessionTest, LastBookmarksTakesTheHeldConnectionsBookmark) {
  Harness h;
  auto conn = h.Next();
  // Two unread rows keep the auto-commit connection held by the session.
  conn->streams.push_back(Rows(2));
  auto s = h.Open(SessionConfig{.Bookmarks = {"old"}, .DatabaseName = "kiv"});
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  // While the held connection has no bookmark yet, LastBookmarks gives the configured list.
  EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"old"});
  conn->bookmark = "new";
  // Once the held connection reports one, LastBookmarks takes it without the result being
  // consumed.
  EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"new"});
}

TEST(SessionTest, FinishedExplicitTransaction) {
  Harness h;
  auto conn = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto tx = *s->BeginTransaction(h.ctx);
  conn->commit_bookmark = "bm:7";
  // The commit gives the connection back and records the commit's bookmark as the session's list.
  ASSERT_FALSE(tx->Commit(h.ctx));
  EXPECT_TRUE(conn->returned);
  EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"bm:7"});
  const std::string finished =
      "cannot use this transaction, because it has been committed or rolled back either because "
      "of an error or explicit termination";
  EXPECT_EQ(tx->Commit(h.ctx).Message(), finished);
  EXPECT_EQ(tx->Rollback(h.ctx).Message(), finished);
  EXPECT_EQ(tx->Run(h.ctx, "RETURN 1", {}).error().Message(), finished);
  // Close on a finished transaction reports no error.
  EXPECT_FALSE(tx->Close(h.ctx));
  // Zero double returns shows onClosed acted only once, while the transaction still held its
  // connection.
  EXPECT_EQ(h.pool->double_returns, 0);
}

TEST(SessionTest, FailedRunClosesTheTransaction) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(Rows(2));
  // Transaction runs follow these steps in order: the first run succeeds and the second fails with
  // a syntax error.
  conn->runtx_steps.push_back({FakeStep{base::Error()}});
  conn->runtx_steps.push_back(
      FakeStep{base::Make<db::OrvaneError>("Orv.ClientError.Statement.SyntaxError", "bad")});
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto tx = *s->BeginTransaction(h.ctx);
  auto first = tx->Run(h.ctx, "UNWIND [1, 2] AS n RETURN n", {});
  ASSERT_TRUE(first.ok());
  auto failed = tx->Run(h.ctx, "RETRUN 1", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("SyntaxError"));
  EXPECT_TRUE(conn->returned);
  // The failed run ends the transaction by giving the connection back, with no rollback sent.
  EXPECT_EQ(conn->Count("TxRollback"), 0);
  // The earlier result reports the transaction's failure; it never reads the returned connection.
  EXPECT_FALSE((*first)->Next(h.ctx));
  EXPECT_EQ((*first)->Err().Message(), "result failed due to invalid transaction");
  EXPECT_EQ(conn->reads_after_return, 0);
  // Rollback and Close after that report no error.
  EXPECT_FALSE(tx->Rollback(h.ctx));
  EXPECT_FALSE(tx->Close(h.ctx));
  EXPECT_TRUE(s->Run(h.ctx, "RETURN 1").ok());  // the session is free again
}

TEST(SessionTest, FailedResultClosesTheTransaction) {
  Harness h;
  auto conn = h.Next();
  // A stream with no records whose reading fails with the given error.
  FakeStream failing = Rows(0);
  failing.fail = base::Make<db::OrvaneError>("Orv.ClientError.Statement.ArithmeticError", "/ by 0");
  conn->streams.push_back(failing);
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto tx = *s->BeginTransaction(h.ctx);
  auto res = *tx->Run(h.ctx, "RETURN 1/0", {});
  EXPECT_FALSE(res->Next(h.ctx));
  EXPECT_THAT(res->Err().Message(), HasSubstr("ArithmeticError"));
  // A failure found while reading a result also ends the transaction and gives its connection
  // back.
  EXPECT_TRUE(conn->returned);
  EXPECT_THAT(tx->Commit(h.ctx).Message(), StartsWith("cannot use this transaction"));
  // The session was freed, so a new transaction can begin.
  EXPECT_TRUE(s->BeginTransaction(h.ctx).ok());
}

TEST(SessionTest, ResultsOfACommittedTransactionStayReadable) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(Rows(3));
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto tx = *s->BeginTransaction(h.ctx);
  // Three rows, of which one is read before the commit.
  auto res = *tx->Run(h.ctx, "UNWIND [1, 2, 3] AS n RETURN n", {});
  ASSERT_TRUE(res->Next(h.ctx));
  ASSERT_FALSE(tx->Commit(h.ctx));
  // The commit discarded the unread records; the result ends without touching the connection.
  EXPECT_FALSE(res->Next(h.ctx));
  EXPECT_FALSE(res->Err());
  // Consume still succeeds on the committed result.
  EXPECT_TRUE(res->Consume(h.ctx).ok());
  EXPECT_EQ(conn->reads_after_return, 0);
}

TEST(SessionTest, RollbackOnlyOnAHealthyConnection) {
  struct Case {
    bool alive, failed;
    int rollbacks;
  };
  // Each case gives alive, failed, and the expected number of rollbacks sent. Only a live,
  // unfailed connection gets a rollback; in all three Rollback reports no error and the connection
  // goes back.
  for (const Case& c : {Case{true, false, 1}, Case{false, false, 0}, Case{true, true, 0}}) {
    Harness h;
    auto conn = h.Next();
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
    auto tx = *s->BeginTransaction(h.ctx);
    conn->alive = c.alive;
    conn->failed = c.failed;
    EXPECT_FALSE(tx->Rollback(h.ctx));
    EXPECT_EQ(conn->Count("TxRollback"), c.rollbacks);
    EXPECT_TRUE(conn->returned);
  }
}

TEST(SessionTest, CloseRollsBackAndIsFinal) {
  Harness h;
  auto conn = h.Next();
  // The rollback step fails with a lost connection.
  conn->rollback_steps.push_back(FakeStep{Lost(), true});
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  ASSERT_TRUE(s->BeginTransaction(h.ctx).ok());
  // Close rolls back the open transaction and returns the rollback's error, yet still gives the
  // connection back and cleans up the pool and router.
  EXPECT_EQ(s->Close(h.ctx).Message(), "ConnectivityError: EOF");
  EXPECT_TRUE(conn->returned);
  EXPECT_EQ(h.pool->cleanups, 1);
  EXPECT_EQ(h.router->cleanups, 1);
  // A second Close reports nothing and does not clean up again.
  EXPECT_FALSE(s->Close(h.ctx));
  EXPECT_EQ(h.pool->cleanups, 1);

  const std::string closed = "Operation attempted on a closed session";
  EXPECT_EQ(s->Run(h.ctx, "RETURN 1").error().Message(), closed);
  EXPECT_EQ(s->BeginTransaction(h.ctx).error().Message(), closed);
  EXPECT_EQ(s->ExecuteRead(
                 h.ctx, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); })
                .error()
                .Message(),
            closed);
  // Each entry point refuses with the closed-session message, and the refusal is logged.
  EXPECT_TRUE(h.Logged("error session: " + closed));
}

TEST(SessionTest, CloseDiscardsTheHeldResult) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(Rows(5));
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto res = *s->Run(h.ctx, "UNWIND range(1, 5) AS n RETURN n");
  ASSERT_FALSE(s->Close(h.ctx));
  EXPECT_TRUE(conn->returned);
  // Close discards the five unread rows with one Consume instead of reading them, and the result
  // then ends.
  EXPECT_EQ(conn->Count("Consume"), 1);
  EXPECT_FALSE(res->Next(h.ctx));
  EXPECT_EQ(conn->reads_after_return, 0);
}

TEST(SessionTest, DroppedSessionAndTransactionGiveTheirConnectionsBack) {
  Harness h;
  auto run = h.Next(), begin = h.Next();
  // A long stream so that any draining would show in next_calls.
  run->streams.push_back(Rows(1000));
  std::shared_ptr<Result> kept;
  {
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
    kept = *s->Run(h.ctx, "UNWIND range(1, 1000) AS n RETURN n");
  }
  EXPECT_TRUE(run->returned);
  EXPECT_EQ(run->next_calls, 0);
  // The kept result ends without touching the returned connection.
  EXPECT_FALSE(kept->Next(h.ctx));
  EXPECT_EQ(run->reads_after_return, 0);

  {
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
    auto tx = *s->BeginTransaction(h.ctx);
    // The explicit transaction holds its own connection, so dropping the session alone does not
    // return it.
    s.reset();
    EXPECT_FALSE(begin->returned);  // the transaction still holds it
  }
  // Leaving the scope drops the transaction, which gives the connection back without sending a
  // rollback.
  EXPECT_TRUE(begin->returned);
  EXPECT_EQ(begin->Count("TxRollback"), 0);
  EXPECT_EQ(h.pool->double_returns, 0);
}

TEST(SessionTest, Telemetry) {
  auto work = [](ManagedTransaction&) -> base::Result<std::any> { return std::any(0); };
  for (bool disabled : {false, true}) {
    Harness h;
    h.cfg.TelemetryDisabled = disabled;
    // Connections are taken in this order: one for Run, one for the explicit transaction, one for
    // the managed call.
    auto run = h.Next(), begin = h.Next(), managed = h.Next();
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
    ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
    ASSERT_FALSE((*s->BeginTransaction(h.ctx))->Commit(h.ctx));
    ASSERT_TRUE(s->ExecuteWrite(h.ctx, work).ok());
    // Each entry point sends its own telemetry call once, as the expected strings show; with
    // telemetry disabled none is sent.
    EXPECT_EQ(run->Count("Telemetry 2"), disabled ? 0 : 1);
    EXPECT_EQ(begin->Count("Telemetry 1"), disabled ? 0 : 1);
    EXPECT_EQ(managed->Count("Telemetry 0"), disabled ? 0 : 1);
  }
}

// ---- connection acquisition ----

TEST(SessionTest, FullPoolWithoutWaiting) {
  Harness h;
  // An acquisition timeout of 0 borrows without waiting and fails at once on a full pool, naming
  // the candidate servers.
  h.cfg.ConnectionAcquisitionTimeout = nanoseconds(0);
  h.pool->full = true;
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto run = s->Run(h.ctx, "RETURN 1");
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(),
            "ConnectivityError: No idle connections on any of [[kiv-w:7687]]");
  ASSERT_EQ(h.pool->borrows.size(), 1u);
  EXPECT_FALSE(h.pool->borrows[0].wait);
}

TEST(SessionTest, AcquisitionTimeoutBoundsTheBorrow) {
  Harness h;
  h.cfg.ConnectionAcquisitionTimeout = std::chrono::seconds(60);
  h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  ASSERT_EQ(h.pool->borrows.size(), 1u);
  EXPECT_TRUE(h.pool->borrows[0].wait);
  ASSERT_TRUE(h.pool->borrows[0].deadline.has_value());
  // The deadline is taken before this check, so it cannot be later than now plus 60 seconds.
  EXPECT_LE(*h.pool->borrows[0].deadline, base::Clock::now() + std::chrono::seconds(60));
}

TEST(SessionTest, NamedDatabaseNeedsADatabaseSelector) {
  Harness h;
  // A bare connection base, which the session finds cannot select a database.
  auto v3 = std::make_shared<FakeConnectionBase>();
  h.pool->conns.push_back(v3);
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto run = s->Run(h.ctx, "RETURN 1");
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(),
            "feature not supported: Server kiv-db:7687 does not support: multi-database (requires "
            "at least server v4)");
  // Asking for a named database on such a server is a UsageError, and the connection is still
  // returned.
  EXPECT_NE(base::As<errorutil::UsageError>(run.error()), nullptr);
  EXPECT_TRUE(v3->returned);
}

TEST(SessionTest, AccessModePicksReadersOrWriters) {
  Harness h;
  h.Next();
  h.Next();
  auto reader = h.Open(SessionConfig{.AccessMode = AccessModeRead, .DatabaseName = "kiv"});
  ASSERT_TRUE(reader->Run(h.ctx, "RETURN 1").ok());
  auto writer = h.Open(SessionConfig{.DatabaseName = "kiv"});
  ASSERT_TRUE(writer->Run(h.ctx, "RETURN 1").ok());
  // A read session borrows from the router's readers, a write session from its writers.
  EXPECT_EQ(h.pool->borrows.at(0).servers, h.router->readers);
  EXPECT_EQ(h.pool->borrows.at(1).servers, h.router->writers);
  // The first connection handed out carries the read mode in its transaction config.
  EXPECT_EQ(h.pool->handed_out.at(0)->tx_configs.at(0).Mode, internal::db::ReadMode);
}

TEST(SessionTest, HomeDatabaseResolvedPinnedAndCached) {
  Harness h;
  auto first = h.Next(), second = h.Next();
  auto s = h.Open();
  // With no database named, the first Run resolves the home database through the router.
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 2").ok());
  // The second Run reuses the pinned name, so only one lookup happens.
  EXPECT_EQ(h.router->home_lookups, 1);
  EXPECT_THAT(first->calls, Contains("SelectDatabase kiv"));
  EXPECT_THAT(second->calls, Contains("SelectDatabase kiv"));
  h.cache->SetEnabled(true);
  // The session stored the resolved name under "DEFAULT" for other sessions to guess from.
  EXPECT_EQ(h.cache->Get("DEFAULT").first, "kiv");
}

TEST(SessionTest, GuessOnAConnectionWithoutServerSideRouting) {
  Harness h;
  h.cache->Set("DEFAULT", "guess");
  h.cache->SetEnabled(true);
  // The real pool switches the cache off once it holds a connection without server-side routing.
  h.pool->on_return = [&](FakeConnectionBase& c) {
    if (!c.ssr) h.cache->SetEnabled(false);
  };
  auto first = h.Next(), second = h.Next();
  auto s = h.Open();
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  ASSERT_EQ(h.router->selections.size(), 2u);
  // The cached guess is tried first and marked as a guess.
  EXPECT_EQ(h.router->selections[0].Name, "guess");
  EXPECT_TRUE(h.router->selections[0].IsHomeDbGuess);
  // After the first connection disabled the cache, the session resolves through the router and
  // selects kiv as a real name.
  EXPECT_EQ(h.router->selections[1].Name, "kiv");
  EXPECT_FALSE(h.router->selections[1].IsHomeDbGuess);
  EXPECT_TRUE(first->returned);
  // The guessing connection is given back before running anything.
  EXPECT_EQ(first->Count("Run"), 0);
  EXPECT_THAT(second->calls, Contains("SelectDatabase kiv"));
  h.cache->SetEnabled(true);
  // The cache now holds the resolved kiv in place of the guess.
  EXPECT_EQ(h.cache->Get("DEFAULT").first, "kiv");
}

TEST(SessionTest, GuessConfirmedByTheRouter) {
  Harness h;
  h.cache->Set("DEFAULT", "guess");
  h.cache->SetEnabled(true);
  // The router resolves the guess to main while selecting with it.
  h.router->resolved = "main";
  auto conn = h.Next();
  conn->ssr = true;
  auto s = h.Open();
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  // With a server-side-routing connection the guess stands, and no separate home lookup is made.
  EXPECT_EQ(h.router->home_lookups, 0);
  EXPECT_THAT(conn->calls, Contains("SelectDatabase main"));
}

TEST(SessionTest, FixedAddressRouterPinsTheEmptyName) {
  Harness h;
  // The router's home database is empty, so the empty name is pinned.
  h.router->home = "";
  auto first = h.Next(), second = h.Next();
  auto s = h.Open();
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 2").ok());
  EXPECT_EQ(h.router->home_lookups, 1);
  // An empty pinned name sends no database selection on either connection.
  EXPECT_THAT(first->calls, Not(Contains(StartsWith("SelectDatabase"))));
  EXPECT_THAT(second->calls, Not(Contains(StartsWith("SelectDatabase"))));
}

TEST(SessionTest, RouterWithOneListLendsItOnceTheDatabaseIsKnown) {
  Harness h;
  h.router->home = "";
  // The router serves the same single list for every database.
  h.router->fixed = std::vector<std::string>{"kiv:7687"};
  h.Next();
  h.Next();
  h.Next();
  auto named = h.Open(SessionConfig{.DatabaseName = "kiv"});
  ASSERT_TRUE(named->Run(h.ctx, "RETURN 1").ok());
  // A named session borrows from that list directly, without any selection.
  EXPECT_TRUE(h.router->selections.empty());
  // A session without a database resolves its home database through the router first, and
  // lends the list from its next borrow on.
  auto home = h.Open();
  ASSERT_TRUE(home->Run(h.ctx, "RETURN 1").ok());
  ASSERT_TRUE(home->Run(h.ctx, "RETURN 2").ok());
  EXPECT_EQ(h.router->home_lookups, 1);
  EXPECT_EQ(h.router->selections.size(), 1u);
  // The home session's first borrow goes through resolution and the writers (its default mode is
  // write). Its second borrow uses the fixed list.
  ASSERT_EQ(h.pool->borrows.size(), 3u);
  EXPECT_THAT(h.pool->borrows[0].servers, ElementsAre("kiv:7687"));
  EXPECT_EQ(h.pool->borrows[1].servers, h.router->writers);
  EXPECT_THAT(h.pool->borrows[2].servers, ElementsAre("kiv:7687"));
}

TEST(SessionTest, ConnectionPinsTheDatabaseTheServerChose) {
  Harness h;
  h.router->home = "";
  auto first = h.Next(), second = h.Next();
  auto s = h.Open();
  // Home-database resolution pins first, so the connection gets no pin that could change it.
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 1").ok());
  // Resolution pinned the name before the connection could, so the connection itself pins nothing.
  EXPECT_FALSE(first->pin);
  ASSERT_TRUE(s->Run(h.ctx, "RETURN 2").ok());
  EXPECT_THAT(second->calls, Not(Contains(StartsWith("SelectDatabase"))));
}

TEST(SessionTest, ServerInfoAndAuthenticationCheck) {
  Harness h;
  auto conn = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "system"});
  auto info = s->GetServerInfo(h.ctx);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Address(), "kiv-db:7687");
  EXPECT_EQ(info->Agent(), "kiv-graphd/1.0");
  EXPECT_EQ(info->ProtocolVersion(), (db::ProtocolVersion{5, 8}));
  // Server information borrows a reader with idleness 0, sends no telemetry, and gives the
  // connection back.
  EXPECT_EQ(h.pool->borrows.at(0).idleness, nanoseconds(0));
  EXPECT_EQ(h.pool->borrows.at(0).servers, h.router->readers);
  EXPECT_TRUE(conn->returned);
  EXPECT_EQ(conn->Count("Telemetry 2"), 0);

  ASSERT_FALSE(s->VerifyAuthentication(h.ctx));
  // VerifyAuthentication leaves no connection outstanding.
  EXPECT_EQ(h.pool->outstanding(), 0);
  // The next borrow fails as unauthorized, and VerifyAuthentication surfaces that error.
  h.pool->borrow_errors.push_back(
      base::Make<db::OrvaneError>("Orv.ClientError.Security.Unauthorized", "no"));
  EXPECT_THAT(s->VerifyAuthentication(h.ctx).Message(), HasSubstr("Unauthorized"));
}

TEST(SessionTest, ErroredSessionFailsEverything) {
  // A session that holds only a construction error.
  ErroredSession s(base::New("Trying to create session on closed driver"));
  base::Context ctx;
  auto work = [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); };
  // Every operation returns that same error, Close included; LastBookmarks is just empty.
  EXPECT_TRUE(s.LastBookmarks().empty());
  std::vector<base::Error> errs = {s.BeginTransaction(ctx, {}).error(),
                                   s.Close(ctx),
                                   s.ExecuteRead(ctx, work, {}).error(),
                                   s.ExecuteWrite(ctx, work, {}).error(),
                                   s.ExecuteQueryRead(ctx, work, {}).error(),
                                   s.ExecuteQueryWrite(ctx, work, {}).error(),
                                   s.Run(ctx, "RETURN 1", {}, {}).error(),
                                   s.GetServerInfo(ctx).error(),
                                   s.VerifyAuthentication(ctx)};
  for (const base::Error& err : errs) {
    EXPECT_EQ(err.Message(), "Trying to create session on closed driver");
  }
}

// ---- managed transactions and their retries ----

TEST(ManagedTransactionTest, TransientFailureThenSuccess) {
  Harness h;
  auto first = h.Next(), second = h.Next();
  // The first attempt's commit fails with a transient error; the second attempt commits with bm:2.
  first->commit_steps.push_back(FakeStep{Transient()});
  second->commit_bookmark = "bm:2";
  second->streams.push_back(Rows(1));
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  int runs = 0;
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction& tx) -> base::Result<std::any> {
    ++runs;
    KIV_ASSIGN_OR_RETURN(auto res, tx.Run(h.ctx, "CREATE (n) RETURN 1", {}));
    KIV_ASSIGN_OR_RETURN(auto rows, res->Collect(h.ctx));
    // With one row on the second run this returns 2 × 10 + 1 = 21, proving the second attempt's
    // value is the one returned.
    return std::any(runs * 10 + static_cast<int>(rows.size()));
  });
  ASSERT_TRUE(value.ok()) << value.error().Message();
  EXPECT_EQ(std::any_cast<int>(*value), 21);
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(h.waits.size(), 1u);
  // One wait before the retry; the test accepts anything from 1800 ms to 2200 ms.
  EXPECT_GE(h.waits[0], milliseconds(1800));
  EXPECT_LT(h.waits[0], milliseconds(2200));
  EXPECT_TRUE(first->returned);
  EXPECT_TRUE(second->returned);
  EXPECT_EQ(s->LastBookmarks(), std::vector<std::string>{"bm:2"});
  // The first attempt's report was acknowledged; the second attempt sends none.
  EXPECT_EQ(first->Count("Telemetry 0"), 1);
  // executeTransactionFunction carries the acknowledged flag into the retry state, so the second
  // connection skips telemetry.
  EXPECT_EQ(second->Count("Telemetry 0"), 0);
}

TEST(ManagedTransactionTest, UnacknowledgedTelemetryIsAskedForAgain) {
  Harness h;
  auto first = h.Next(), second = h.Next();
  // Without an acknowledgement the session's flag stays false, so the next attempt sends telemetry
  // again.
  first->telemetry_acks = false;
  first->commit_steps.push_back(FakeStep{Transient()});
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  ASSERT_TRUE(s->ExecuteWrite(h.ctx, [](ManagedTransaction&) -> base::Result<std::any> {
                 return std::any(1);
               }).ok());
  EXPECT_EQ(first->Count("Telemetry 0"), 1);
  EXPECT_EQ(second->Count("Telemetry 0"), 1);
}

TEST(ManagedTransactionTest, FailureOnADeadConnectionRetriesAtOnce) {
  Harness h;
  auto first = h.Next(), second = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  int runs = 0;
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
    if (++runs == 1) {
      // The connection is marked dead before the work returns its error, which makes this a
      // dead-connection failure.
      first->alive = false;  // the socket broke while the work ran
      return Lost();
    }
    return std::any(std::string("done"));
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(std::any_cast<std::string>(*value), "done");
  // Such a failure is retried without waiting.
  EXPECT_TRUE(h.waits.empty());
  EXPECT_TRUE(first->returned);
}

TEST(ManagedTransactionTest, CommitOnADeadConnectionIsNotRetried) {
  Harness h;
  auto conn = h.Next();
  // The commit fails on a lost connection.
  conn->commit_steps.push_back(FakeStep{errorutil::EndOfStream(), true});
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  int runs = 0;
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
    ++runs;
    return std::any(1);
  });
  ASSERT_FALSE(value.ok());
  // The commit's outcome is unknown, so the retry state fails the call without retrying and logs
  // it. The cause is a CommitFailedDeadError inside the ConnectivityError.
  EXPECT_EQ(value.error().Message(), "ConnectivityError: Connection lost during commit: EOF");
  auto outer = base::As<errorutil::ConnectivityError>(value.error());
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(dynamic_cast<const errorutil::CommitFailedDeadError*>(outer->Inner.get()), nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(h.waits.empty());
  EXPECT_EQ(h.pool->borrows.size(), 1u);
  EXPECT_TRUE(h.Logged("error session: ConnectivityError: Connection lost during commit: EOF"));
}

TEST(ManagedTransactionTest, WorkErrorIsNotRetried) {
  Harness h;
  auto conn = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  int runs = 0;
  const base::Error own = base::New("document id taken");
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
    ++runs;
    return own;
  });
  ASSERT_FALSE(value.ok());
  // An error of the work's own is returned as the same error, not retried.
  EXPECT_EQ(value.error(), own);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(h.waits.empty());
  // Neither a commit nor a rollback is sent; giving the connection back ends the transaction.
  EXPECT_EQ(conn->Count("TxCommit"), 0);
  EXPECT_EQ(conn->Count("TxRollback"), 0);
  EXPECT_TRUE(conn->returned);
}

TEST(ManagedTransactionTest, WrappedConnectivityErrorOfTheWorkIsRetried) {
  Harness h;
  h.Next();
  h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  int runs = 0;
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
    // A ConnectivityError wrapped by the work still counts as retriable. The connection stays
    // alive here, so unlike the dead-connection case there is one wait.
    if (++runs == 1) return base::Wrap("docstore: write failed", Lost());
    return std::any(runs);
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(h.waits.size(), 1u);
}

TEST(ManagedTransactionTest, Limits) {
  struct Case {
    const char* name;
    nanoseconds max_retry_time;
    int pool_size;
    bool dead;
    std::string want_prefix;
    int attempts;
  };
  // With a retry time of 0, one transient failure ends the call on the time limit. runRetriable
  // takes MaxDeadConnections from MaxConnectionPoolSize, so a pool size of 1 allows one dead
  // connection and the second ends the call after two attempts.
  const Case cases[] = {
      {"retry time 0", nanoseconds(0), 100, false,
       "TransactionExecutionLimit: timeout (exceeded max retry time: 0s) after 1 attempts", 1},
      {"one dead connection allowed", std::chrono::seconds(30), 1, true,
       "TransactionExecutionLimit: too many failed connection attempts (allowed max 1) after 2 "
       "attempts",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.MaxTransactionRetryTime = c.max_retry_time;
    h.cfg.MaxConnectionPoolSize = c.pool_size;
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
    int runs = 0;
    auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
      ++runs;
      // Marks the connection just handed out as dead, so the failure counts against the
      // dead-connection limit.
      if (c.dead) h.pool->handed_out.back()->alive = false;
      return c.dead ? Lost() : Transient();
    });
    ASSERT_FALSE(value.ok());
    EXPECT_THAT(value.error().Message(), StartsWith(c.want_prefix));
    EXPECT_EQ(runs, c.attempts);
    // Neither case waits: the first stops on time, and dead connections are retried at once.
    EXPECT_TRUE(h.waits.empty());
    EXPECT_EQ(h.pool->outstanding(), 0);
  }
}

TEST(ManagedTransactionTest, ContextEndedBeforeTheFirstAttempt) {
  Harness h;
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto [ctx, cancel] = base::WithCancel(h.ctx);
  // Canceled before the call starts, so the call ends with Canceled before any borrow or run.
  cancel();
  int runs = 0;
  auto value = s->ExecuteRead(ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
    ++runs;
    return std::any(1);
  });
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), base::Canceled());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(h.pool->borrows.empty());
}

TEST(ManagedTransactionTest, ContextEndedDuringTheWait) {
  Harness h;
  // The fake wait fails as canceled, ending the loop after one attempt and one recorded wait.
  h.sleep_error = base::Canceled();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  int runs = 0;
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction&) -> base::Result<std::any> {
    ++runs;
    return Transient();
  });
  ASSERT_FALSE(value.ok());
  EXPECT_THAT(value.error().Message(),
              StartsWith("TransactionExecutionLimit: context canceled after 1 attempts"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(h.waits.size(), 1u);
}

TEST(ManagedTransactionTest, PoolTimeoutIsNotRetried) {
  Harness h;
  h.pool->full = true;  // waiting borrows time out
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  auto value = s->ExecuteWrite(
      h.ctx, [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); });
  ASSERT_FALSE(value.ok());
  EXPECT_THAT(value.error().Message(),
              StartsWith("ConnectivityError: Timeout while waiting for connection"));
  // The acquisition time-out goes through WrapError into the retry state and is not retried: one
  // borrow only.
  EXPECT_EQ(h.pool->borrows.size(), 1u);
}

TEST(ManagedTransactionTest, ThrowingWorkStillReturnsItsConnection) {
  Harness h;
  auto conn = h.Next();
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  EXPECT_THROW(s->ExecuteWrite(h.ctx,
                               [](ManagedTransaction&) -> base::Result<std::any> {
                                 throw std::runtime_error("work failed");
                               }),
               std::runtime_error);
  // AttemptCleanup gives the connection back while the exception unwinds out of ExecuteWrite.
  EXPECT_TRUE(conn->returned);
}

TEST(ManagedTransactionTest, KeptResultsStayOffTheConnection) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(Rows(3));
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  std::shared_ptr<Result> kept;
  ASSERT_TRUE(s->ExecuteWrite(h.ctx, [&](ManagedTransaction& tx) -> base::Result<std::any> {
                 KIV_ASSIGN_OR_RETURN(kept, tx.Run(h.ctx, "UNWIND [1, 2, 3] AS n RETURN n", {}));
                 return std::any(1);
               }).ok());
  // After the commit, AttemptCleanup detaches the results rather than abandoning them, then gives
  // the connection back.
  EXPECT_TRUE(conn->returned);
  EXPECT_FALSE(kept->Next(h.ctx));  // the commit discarded the unread records
  EXPECT_EQ(conn->reads_after_return, 0);
}

TEST(ManagedTransactionTest, ResultsOfAFailedAttemptAreNotReadOn) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(Rows(1000));
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  std::shared_ptr<Result> kept;
  auto value = s->ExecuteWrite(h.ctx, [&](ManagedTransaction& tx) -> base::Result<std::any> {
    KIV_ASSIGN_OR_RETURN(kept, tx.Run(h.ctx, "UNWIND range(1, 1000) AS n RETURN n", {}));
    return base::New("docstore: stop");
  });
  ASSERT_FALSE(value.ok());
  // A failed attempt abandons its results, so none of the 1000 records is read before the
  // connection goes back.
  EXPECT_EQ(conn->next_calls, 0);  // nothing drained before the connection went back
  EXPECT_FALSE(kept->Next(h.ctx));
  // The abandoned result reports the invalid transaction instead of reading on.
  EXPECT_EQ(kept->Err().Message(), "result failed due to invalid transaction");
  EXPECT_EQ(conn->reads_after_return, 0);
}

// A result kept past the call shares the transaction's state with nothing else once the session
// is gone; reading it still fails cleanly.
TEST(ManagedTransactionTest, KeptResultOutlivesItsSession) {
  Harness h;
  auto conn = h.Next();
  conn->streams.push_back(Rows(2));
  auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
  std::shared_ptr<Result> kept;
  ASSERT_FALSE(s->ExecuteWrite(h.ctx, [&](ManagedTransaction& tx) -> base::Result<std::any> {
                  KIV_ASSIGN_OR_RETURN(kept, tx.Run(h.ctx, "UNWIND [1, 2] AS n RETURN n", {}));
                  return base::New("docstore: stop");
                }).ok());
  // Drops the test's handle to the session before the kept result is read.
  s.reset();
  EXPECT_FALSE(kept->Next(h.ctx));
  EXPECT_EQ(kept->Err().Message(), "result failed due to invalid transaction");
}

TEST(ManagedTransactionTest, ReadAndOneCallVariants) {
  auto work = [](ManagedTransaction&) -> base::Result<std::any> { return std::any(1); };
  struct Case {
    const char* name;
    std::function<base::Result<std::any>(Session&, const base::Context&)> call;
    internal::db::AccessMode mode;
    bool sync;
    const char* telemetry;
  };
  // Each case gives the call, the expected access mode, whether the begin waits, and the telemetry
  // string. The begin waits only for ExecuteRead and ExecuteWrite, matching the begin_waits each
  // passes to runRetriable.
  const Case cases[] = {
      {"ExecuteRead",
       [&](Session& s, const base::Context& c) { return s.ExecuteRead(c, work, {}); },
       internal::db::ReadMode, true, "Telemetry 0"},
      {"ExecuteWrite",
       [&](Session& s, const base::Context& c) { return s.ExecuteWrite(c, work, {}); },
       internal::db::WriteMode, true, "Telemetry 0"},
      {"ExecuteQueryRead",
       [&](Session& s, const base::Context& c) { return s.ExecuteQueryRead(c, work, {}); },
       internal::db::ReadMode, false, "Telemetry 3"},
      {"ExecuteQueryWrite",
       [&](Session& s, const base::Context& c) { return s.ExecuteQueryWrite(c, work, {}); },
       internal::db::WriteMode, false, "Telemetry 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto conn = h.Next();
    auto s = h.Open(SessionConfig{.DatabaseName = "kiv"});
    ASSERT_TRUE(c.call(*s, h.ctx).ok());
    EXPECT_EQ(conn->tx_configs.at(0).Mode, c.mode);
    EXPECT_EQ(conn->sync_messages, std::vector<bool>{c.sync});
    EXPECT_EQ(conn->Count(c.telemetry), 1);
    // Read modes borrow from the router's readers, write modes from its writers.
    EXPECT_EQ(h.pool->borrows.at(0).servers,
              c.mode == internal::db::ReadMode ? h.router->readers : h.router->writers);
  }
}

}  // namespace
}  // namespace orvane
