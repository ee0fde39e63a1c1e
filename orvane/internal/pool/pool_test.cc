/*
 * Exercises the connection pool against fake connections, a fake connector and a fake clock that
 * the tests advance by hand. PoolTest builds each pool with hooks that read that clock and run
 * every task inline, so a call's effects have happened by the time it returns. Tests borrow and
 * return through small helpers. They then check the pool's choices through the connector's call
 * list, the counters on each fake connection, the invalidations a fake router records and the
 * lines a recording logger collected. Threaded tests order their steps by waiting for logged lines
 * such as "Borrow queued", not by sleeping.
 */
#include "orvane/internal/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/pool/fake_connection.h"
#include "orvane/log/testing/recording_logger.h"

namespace orvane::pool {
namespace {

using namespace std::chrono_literals;
using log::testing::RecordingLogger;
using testing::FakeClock;
using testing::FakeConnection;
using testing::FakeConnector;

constexpr char kA[] = "a:7687";
constexpr char kB[] = "b:7687";
// Used as the idleness limit so that idle time never reaches it; tests that want the check pass
// 0ns instead.
constexpr auto kNoLivenessCheck = std::chrono::nanoseconds::max();

// Session router that routes nothing: lookups return empty results, and each invalidation is
// recorded as "server <address>", "reader <db> <address>" or "writer <db> <address>" for tests to
// compare with Calls.
class FakeRouter final : public internal::db::SessionRouter {
 public:
  void CleanUp() override {}
  base::Result<std::string> GetNameOfDefaultDatabase(const base::Context&,
                                                     const std::vector<std::string>&,
                                                     const std::string&,
                                                     const internal::db::ReAuthToken&,
                                                     std::shared_ptr<log::BoltLogger>) override {
    return std::string();
  }
  base::Result<std::vector<std::string>> GetOrUpdateReaders(
      const base::Context&, internal::db::BookmarksSupplier, const internal::db::DatabaseSelection&,
      const internal::db::ReAuthToken&, std::shared_ptr<log::BoltLogger>,
      internal::db::DatabaseNameCallback) override {
    return std::vector<std::string>{};
  }
  base::Result<std::vector<std::string>> GetOrUpdateWriters(
      const base::Context&, internal::db::BookmarksSupplier, const internal::db::DatabaseSelection&,
      const internal::db::ReAuthToken&, std::shared_ptr<log::BoltLogger>,
      internal::db::DatabaseNameCallback) override {
    return std::vector<std::string>{};
  }
  void Invalidate(const std::string&) override {}
  std::vector<std::string> Readers(const std::string&) override { return {}; }
  std::vector<std::string> Writers(const std::string&) override { return {}; }
  void InvalidateReader(const std::string& database, const std::string& server) override {
    Add("reader " + database + " " + server);
  }
  void InvalidateServer(const std::string& server) override { Add("server " + server); }
  void InvalidateWriter(const std::string& database, const std::string& server) override {
    Add("writer " + database + " " + server);
  }
  // Returns a copy taken under the lock, so a test can read it while pool threads may still add
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Token manager whose answer the test sets: it records each error code it is asked about, then
// returns an error when `fail` is set and otherwise returns `handled`.
class FakeTokenManager final : public orvane::auth::TokenManager {
 public:
  base::Result<internal::auth::Token> GetAuthToken(const base::Context&) override {
    return internal::auth::Token{};
  }
  base::Result<bool> HandleSecurityException(
      const base::Context&, const internal::auth::Token&,
      const std::shared_ptr<const db::OrvaneError>& err) override {
    codes.push_back(err->Code);
    if (fail) return base::New("token manager failed");
    return handled;
  }
  bool handled = false;
  bool fail = false;
  std::vector<std::string> codes;
};

// Null when the connection is not a FakeConnection.
std::shared_ptr<FakeConnection> Fake(const ConnectionPtr& conn) {
  return std::dynamic_pointer_cast<FakeConnection>(conn);
}

std::shared_ptr<const db::OrvaneError> ServerError(std::string code) {
  auto err = std::make_shared<db::OrvaneError>(std::move(code), "boom");
  err->Parse();
  return err;
}

// The logger, connector and router are fixture members, so they outlive any pool a test builds and
// keep counting across repeated MakePool calls in one test.
class PoolTest : public ::testing::Test {
 protected:
  // Replaces any previous pool. Now reads the fake clock, so ages, idleness and the memory of
  // failed connects change only through clock_.Advance. RunTask runs each task at once on the
  // calling thread. The name "7" is what Line expects in every logged line.
  void MakePool(int max_size = 100, std::chrono::nanoseconds lifetime = 1h) {
    auto config = std::make_shared<config::Config>();
    config->MaxConnectionPoolSize = max_size;
    config->MaxConnectionLifetime = lifetime;
    Hooks hooks;
    hooks.Now = [this] { return clock_.Now(); };
    hooks.RunTask = [](std::function<void()> task) { task(); };
    pool_ = std::make_unique<Pool>(config, connector_.Function(), logger_, "7", cache_, hooks);
    pool_->SetRouter(router_);
  }

  // Candidates are handed over as a callback returning a pointer to `names`, which stays valid
  // because the pool's Borrow returns before this frame ends.
  base::Result<ConnectionPtr> Borrow(std::vector<std::string> names, bool wait = true,
                                     std::chrono::nanoseconds idleness = kNoLivenessCheck,
                                     const base::Context& ctx = base::Background()) {
    base::DeferredDeadline deferred(ctx, std::nullopt);
    return pool_->Borrow(deferred, [&names] { return &names; }, wait, nullptr, idleness, {});
  }
  // A failed borrow is recorded as a test failure and yields null, so the caller's later checks
  // still run.
  ConnectionPtr MustBorrow(std::vector<std::string> names,
                           std::chrono::nanoseconds idleness = kNoLivenessCheck) {
    base::Result<ConnectionPtr> got = Borrow(std::move(names), true, idleness);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.ok() ? *got : nullptr;
  }
  void Return(const ConnectionPtr& conn) { pool_->Return(base::Background(), conn); }
  // The logger's form of a pool line.
  static std::string Line(const std::string& level, const std::string& text) {
    return level + " pool 7: " + text;
  }
  // A context that ends when the test has finished with it, or after a generous limit so that
  // a fault fails the test instead of hanging it.
  static std::pair<base::Context, base::CancelFunc> Bounded() {
    return base::WithTimeout(base::Background(), 60s);
  }

  FakeClock clock_;
  FakeConnector connector_{clock_};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>(/*with_ids=*/true);
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>();
  std::shared_ptr<homedb::Cache> cache_ = *homedb::NewCache(homedb::DefaultCacheMaxSize);
  std::unique_ptr<Pool> pool_;

  // Eight threads borrow from `names` and return, at random also failing, deactivating and
  // cleaning up, under a cap of two connections per server.
  void RunConcurrentBorrowers(const std::vector<std::string>& names);
  // Counts pools closed by RunConcurrentBorrowers in this test, because the logger's "Closed"
  // count keeps growing across its runs.
  int closed_pools_ = 0;
};

// An empty candidate list fails at once; after Close, every borrow fails and the closing is logged
// once.
TEST_F(PoolTest, NoCandidatesAndClosedPoolFail) {
  MakePool();
  EXPECT_EQ(Borrow({}).error().Message(), "Pool could not find any servers to connect to");
  pool_->Close(base::Background());
  EXPECT_EQ(Borrow({kA}).error().Message(), "Pool closed");
  EXPECT_EQ(logger_->Count(Line("info", "Closed")), 1);
}

// With a cap of one, a borrow that may not wait fails while the only connection is out. The second
// waiter starts only after the first one's "Borrow queued" line, so the queue order is known. Each
// return then hands the same connection to the head of the queue, and only one connect is ever
// made.
TEST_F(PoolTest, FullPoolFailsWithoutWaitAndServesQueuedBorrowersInOrder) {
  MakePool(/*max_size=*/1);
  ConnectionPtr held = MustBorrow({kA});
  EXPECT_EQ(Borrow({kA}, /*wait=*/false).error().Message(),
            "No idle connections on any of [[a:7687]]");

  auto [ctx, cancel] = Bounded();
  base::Result<ConnectionPtr> first = base::New("not run");
  base::Result<ConnectionPtr> second = base::New("not run");
  std::thread t1([&, ctx = ctx] { first = Borrow({kA}, true, kNoLivenessCheck, ctx); });
  logger_->WaitFor(Line("warn", "Borrow queued"), 1);
  std::thread t2([&, ctx = ctx] { second = Borrow({kA}, true, kNoLivenessCheck, ctx); });
  logger_->WaitFor(Line("warn", "Borrow queued"), 2);

  Return(held);
  t1.join();  // the first in the queue is served first
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, held);
  Return(*first);
  t2.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, held);
  EXPECT_EQ(connector_.Calls().size(), 1u);
  cancel();
}

// Cancelling a queued borrow's context ends it with a time-out message that carries the context's
// own error.
TEST_F(PoolTest, QueuedBorrowerWhoseContextEndsTimesOut) {
  MakePool(/*max_size=*/1);
  ConnectionPtr held = MustBorrow({kA});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<ConnectionPtr> got = base::New("not run");
  std::thread t([&, ctx = ctx] { got = Borrow({kA}, true, kNoLivenessCheck, ctx); });
  logger_->WaitFor(Line("warn", "Borrow queued"));
  cancel();
  t.join();
  EXPECT_EQ(got.error().Message(),
            "Timeout while waiting for connection to any of [[a:7687]]: context canceled");
  EXPECT_EQ(logger_->Count(Line("warn", "Borrow time-out")), 1);

  // The queue is empty again: a return wakes nobody, and the connection is reused.
  Return(held);
  EXPECT_EQ(MustBorrow({kA}), held);
}

// Penalties follow Server::CalculatePenalty. After a1 comes back, a has nothing borrowed and one
// idle connection, so its penalty is only its round-robin byte, below 256 for the unknown b. With
// a1 out again, a's busy count of 1 adds 65536, above b's 256, so b is dialled and the connect
// calls read a, a, b.
TEST_F(PoolTest, CandidatesAreOrderedByPenalty) {
  MakePool();
  // A known server with an idle connection and nothing borrowed beats an unknown one.
  ConnectionPtr a1 = MustBorrow({kA});
  Return(a1);
  EXPECT_EQ(MustBorrow({kB, kA}), a1);
  // Once it also has a borrowed connection, the unknown server goes first.
  ConnectionPtr a2 = MustBorrow({kA});
  Return(a2);
  ConnectionPtr b1 = MustBorrow({kA, kB});
  EXPECT_EQ(b1->ServerName(), kB);
  EXPECT_EQ(connector_.Calls(), (std::vector<std::string>{kA, kA, kB}));
}

// b holds a borrowed connection, so its penalty is at least 65536, and the refused connect sets
// bit 31 for a. Ten seconds later a still ranks last. At 180 seconds the strict < in
// HasFailedConnect fails, and a, with no connections, scores 256 plus its round-robin byte, below
// b.
TEST_F(PoolTest, RecentConnectFailureRanksLastFor180Seconds) {
  MakePool();
  ConnectionPtr b_busy = MustBorrow({kB});  // b carries load: 65536 and more
  connector_.Script(kA, {base::New("connection refused")});
  EXPECT_EQ(Borrow({kA}).error().Message(), "connection refused");

  clock_.Advance(10s);
  EXPECT_EQ(MustBorrow({kA, kB})->ServerName(), kB);
  clock_.Advance(170s);
  EXPECT_EQ(MustBorrow({kA, kB})->ServerName(), kA);
}

// The FeatureNotSupportedError reaches the caller, but the next borrow still prefers a over the
// busy b, so a carries no failed-connect bit.
TEST_F(PoolTest, FeatureNotSupportedIsNotRememberedAsConnectFailure) {
  MakePool();
  ConnectionPtr b_busy = MustBorrow({kB});
  connector_.Script(kA, {base::Make<db::FeatureNotSupportedError>(kA, "x", "y")});
  EXPECT_TRUE(base::As<db::FeatureNotSupportedError>(Borrow({kA}).error()));
  EXPECT_EQ(MustBorrow({kA, kB})->ServerName(), kA);
}

// Each case builds a new pool, but the connector is shared, so connect calls are counted from
// calls_before. A deadline or a cancelled context stops the borrow after a's connect; any other
// error moves on to b, and the caller gets b's error.
TEST_F(PoolTest, ConnectErrorsDecideWhetherOtherCandidatesAreTried) {
  struct Case {
    const char* name;
    base::Error first_error;
    std::string expected;
    bool second_tried;
  };
  const Case cases[] = {
      {"time-out", base::DeadlineExceeded(),
       "Timeout while waiting for connection to any of [[a:7687 b:7687]]: context deadline "
       "exceeded",
       false},
      {"fatal during discovery", base::Canceled(), "context canceled", false},
      {"other: next candidate, its error last", base::New("refused"), "unreachable", true},
  };
  for (const Case& c : cases) {
    MakePool();
    ConnectionPtr b_busy = MustBorrow({kB});  // so that a is tried first
    connector_.Script(kA, {c.first_error});
    if (c.second_tried) connector_.Script(kB, {base::New("unreachable")});
    const size_t calls_before = connector_.Calls().size();
    EXPECT_EQ(Borrow({kA, kB}).error().Message(), c.expected) << c.name;
    EXPECT_EQ(connector_.Calls().size() - calls_before, c.second_tried ? 2u : 1u) << c.name;
  }
}

// Only the borrow with idleness 0ns forces a reset on the reused connection; the test expects two
// re-auths over the connection's three borrows.
TEST_F(PoolTest, IdlenessTimeoutForcesResetBeforeReuse) {
  MakePool();
  ConnectionPtr conn = MustBorrow({kA});
  Return(conn);
  clock_.Advance(1s);
  EXPECT_EQ(MustBorrow({kA}), conn);
  EXPECT_EQ(Fake(conn)->force_resets, 0);
  Return(conn);
  clock_.Advance(1s);
  EXPECT_EQ(MustBorrow({kA}, /*idleness=*/0ns), conn);
  EXPECT_EQ(Fake(conn)->force_resets, 1);
  EXPECT_EQ(Fake(conn)->reauths, 2);
}

// With reset_kills set on the idle connection, the forced check is expected to close it and the
// borrow to succeed on a new connection rather than fail.
TEST_F(PoolTest, FailedHealthCheckWithoutErrorMovesOnToANewConnection) {
  MakePool();
  ConnectionPtr stale = MustBorrow({kA});
  Return(stale);
  Fake(stale)->reset_kills = true;
  clock_.Advance(1s);
  ConnectionPtr fresh = MustBorrow({kA}, /*idleness=*/0ns);
  EXPECT_NE(fresh, stale);
  EXPECT_EQ(Fake(stale)->closes, 1);
}

// A re-auth error fails the borrow with that error instead of moving on, and the connection is
// closed with a debug line.
TEST_F(PoolTest, FailedReAuthIsReturnedAndTheConnectionClosed) {
  MakePool();
  ConnectionPtr conn = MustBorrow({kA});
  Return(conn);
  Fake(conn)->reauth_error = base::New("token manager down");
  EXPECT_EQ(Borrow({kA}).error().Message(), "token manager down");
  EXPECT_EQ(Fake(conn)->closes, 1);
  EXPECT_EQ(logger_->Count(Line("debug", "Health check failed for a:7687: token manager down")), 1);
}

// Idle connections are reused last in, first out, except that a thread gets back the connection
// it returned last while that one is idle.
TEST_F(PoolTest, ThreadGetsBackTheConnectionItReturned) {
  // Server::GetIdle keeps a per-thread memory of the last return. The worker returns first, then
  // the main thread returns second, leaving the idle list [first, second]. The worker's last
  // return is first, so it takes that one from the front. The main thread's last return is second,
  // so it gets second. The promises force this order.
  MakePool();
  ConnectionPtr first = MustBorrow({kA});
  ConnectionPtr second = MustBorrow({kA});
  std::promise<void> first_back, second_back;
  ConnectionPtr worker_got;
  std::thread worker([&] {
    Return(first);
    first_back.set_value();
    second_back.get_future().wait();
    worker_got = MustBorrow({kA});
  });
  first_back.get_future().wait();
  Return(second);
  second_back.set_value();
  worker.join();
  EXPECT_EQ(worker_got, first);  // its own, though `second` came back later
  EXPECT_EQ(MustBorrow({kA}), second);
}

// A connection exactly one hour old meets the lifetime (age >= max_age), so the borrow closes it
// and connects anew.
TEST_F(PoolTest, OverAgeIdleConnectionIsClosedAtBorrow) {
  MakePool(100, /*lifetime=*/1h);
  ConnectionPtr old = MustBorrow({kA});
  Return(old);
  clock_.Advance(1h);
  ConnectionPtr fresh = MustBorrow({kA});
  EXPECT_NE(fresh, old);
  EXPECT_EQ(Fake(old)->closes, 1);
}

// A clean-up that finds nothing due skips the servers until something comes of age; what comes
// back later, older than what it saw, is cleaned up on time all the same.
TEST_F(PoolTest, CleanUpClosesIdleConnectionsOnceTheyComeOfAge) {
  // The pool tracks the record's oldest idle birth. Young, born at 30 min, makes the clean-up due
  // at 1 h 30. Old is returned later but born at 0, which moves that to 1 h. At 59 min nothing is
  // over age. At 60 min old is exactly one hour old and closes, and young follows at 1 h 30.
  MakePool(100, /*lifetime=*/1h);
  const base::Context ctx;
  pool_->CleanUp(ctx);  // nothing at all yet
  ConnectionPtr old = MustBorrow({kA});
  clock_.Advance(30min);
  ConnectionPtr young = MustBorrow({kA});
  Return(young);
  pool_->CleanUp(ctx);  // due when young comes of age
  Return(old);          // due earlier now

  clock_.Advance(29min);
  pool_->CleanUp(ctx);
  EXPECT_EQ(Fake(old)->closes, 0);
  clock_.Advance(1min);
  pool_->CleanUp(ctx);
  EXPECT_EQ(Fake(old)->closes, 1);
  EXPECT_EQ(Fake(young)->closes, 0);
  clock_.Advance(30min);
  pool_->CleanUp(ctx);
  EXPECT_EQ(Fake(young)->closes, 1);
}

// When the dead one returns, the ages are 20, 10, 10 and 5 minutes. It is closed without a reset,
// the idle ones at least as old as it (20 and 10) close too, and only the 5-minute one is left to
// lend.
TEST_F(PoolTest, ReturningADeadConnectionClosesIdleOnesAtLeastAsOld) {
  MakePool(100, /*lifetime=*/1h);
  ConnectionPtr age20 = MustBorrow({kA});
  clock_.Advance(10min);
  ConnectionPtr age10 = MustBorrow({kA});
  ConnectionPtr dead = MustBorrow({kA});
  clock_.Advance(5min);
  ConnectionPtr age5 = MustBorrow({kA});
  clock_.Advance(5min);
  // All three are idle before the dead one comes back.
  for (const ConnectionPtr& c : {age20, age10, age5}) Return(c);

  Fake(dead)->alive = false;
  Return(dead);
  EXPECT_EQ(Fake(dead)->closes, 1);
  EXPECT_EQ(Fake(dead)->resets, 0);
  EXPECT_EQ(Fake(age20)->closes, 1);
  EXPECT_EQ(Fake(age10)->closes, 1);
  EXPECT_EQ(Fake(age5)->closes, 0);
  EXPECT_EQ(MustBorrow({kA}), age5);
}

// A connection returned at its full lifetime is still reset, then closed with an info line.
TEST_F(PoolTest, ReturnedConnectionIsClosedWhenTooOldOrStillFailed) {
  MakePool(100, /*lifetime=*/1h);
  ConnectionPtr old = MustBorrow({kA});
  clock_.Advance(1h);
  Return(old);
  EXPECT_EQ(Fake(old)->resets, 1);
  EXPECT_EQ(Fake(old)->closes, 1);
  EXPECT_EQ(logger_->Count(Line("info", "Unregistering dead or too old connection to a:7687")), 1);

  // A connection whose reset did not clear its failure is never lent again.
  ConnectionPtr failed = MustBorrow({kA});
  Fake(failed)->failed = true;
  Fake(failed)->reset_keeps_failed = true;
  Return(failed);
  EXPECT_EQ(Fake(failed)->closes, 1);
  EXPECT_NE(MustBorrow({kA}), failed);
}

// A failed but living connection is reset on return, loses its protocol logger and goes back to
// the idle list.
TEST_F(PoolTest, ReturnResetsAndDetachesTheProtocolLogger) {
  MakePool();
  ConnectionPtr conn = MustBorrow({kA});
  Fake(conn)->failed = true;
  Fake(conn)->has_bolt_logger = true;
  Return(conn);
  EXPECT_EQ(Fake(conn)->resets, 1);
  EXPECT_FALSE(Fake(conn)->has_bolt_logger);
  EXPECT_EQ(Fake(conn)->closes, 0);
  EXPECT_EQ(MustBorrow({kA}), conn);
}

// Close fails the queued borrower and warns about the two borrowed connections; each later return
// warns once and closes its connection.
TEST_F(PoolTest, CloseWithBorrowedConnectionsClosesThemOnReturn) {
  MakePool(/*max_size=*/2);
  ConnectionPtr c1 = MustBorrow({kA});
  ConnectionPtr c2 = MustBorrow({kA});
  auto [ctx, cancel] = Bounded();
  base::Result<ConnectionPtr> queued = base::New("not run");
  std::thread t([&, ctx = ctx] { queued = Borrow({kA}, true, kNoLivenessCheck, ctx); });
  logger_->WaitFor(Line("warn", "Borrow queued"));

  pool_->Close(base::Background());
  t.join();
  EXPECT_EQ(queued.error().Message(), "Pool closed");
  EXPECT_EQ(
      logger_->Count(Line(
          "warn", "Called close with 2 in-flight connections (will be closed when work is done).")),
      1);
  Return(c1);
  Return(c2);
  EXPECT_EQ(logger_->Count(Line("warn", "Trying to return connection to closed pool")), 2);
  EXPECT_EQ(Fake(c1)->closes, 1);
  EXPECT_EQ(Fake(c2)->closes, 1);
  cancel();
}

// The I/O error invalidates the server with the router and closes its idle connection at once. A
// borrowed one is closed when it returns, even though it is alive. After the next borrow the
// server is usable again: the fresh connection survives its return and is lent again.
TEST_F(PoolTest, IoErrorDeactivatesTheServerUntilTheNextBorrow) {
  MakePool();
  ConnectionPtr failing = MustBorrow({kA});
  ConnectionPtr busy = MustBorrow({kA});
  ConnectionPtr idle = MustBorrow({kA});
  Return(idle);

  pool_->OnIoError(base::Background(), *failing, base::New("broken pipe"));
  EXPECT_EQ(router_->Calls(), std::vector<std::string>{"server a:7687"});
  EXPECT_EQ(logger_->Count(Line("debug", "Deactivating server a:7687")), 1);
  EXPECT_EQ(Fake(idle)->closes, 1);
  Return(busy);  // alive, but its server is closing
  EXPECT_EQ(Fake(busy)->closes, 1);
  Fake(failing)->alive = false;
  Return(failing);

  ConnectionPtr fresh = MustBorrow({kA});
  Return(fresh);
  EXPECT_EQ(Fake(fresh)->closes, 0);
  EXPECT_EQ(MustBorrow({kA}), fresh);
}

// With the caller's context already cancelled, the I/O error reaches no router and closes no idle
// connection.
TEST_F(PoolTest, IoErrorAfterTheCallersContextEndedKeepsTheServer) {
  MakePool();
  ConnectionPtr failing = MustBorrow({kA});
  clock_.Advance(1s);  // younger than the failing one, so its return keeps this one
  ConnectionPtr idle = MustBorrow({kA});
  Return(idle);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  pool_->OnIoError(ctx, *failing, base::New("read canceled"));
  EXPECT_TRUE(router_->Calls().empty());
  EXPECT_EQ(Fake(idle)->closes, 0);

  Fake(failing)->alive = false;
  Return(failing);
  EXPECT_EQ(Fake(failing)->closes, 1);
  EXPECT_EQ(MustBorrow({kA}), idle);
}

// For each code, the test checks what OnOrvaneError tells the router. An unavailable database
// invalidates the whole server and closes its idle connection. Not-a-leader and a write to a
// read-only database drop only this server as writer for the connection's database "kiv". A syntax
// error touches nothing. In every case the returned error is expected to convert to false.
TEST_F(PoolTest, ServerFailuresReachTheRouter) {
  struct Case {
    std::string code;
    std::vector<std::string> router_calls;
    bool idle_closed;
  };
  const Case cases[] = {
      {"Orv.TransientError.General.DatabaseUnavailable", {"server a:7687"}, true},
      {"Orv.ClientError.Cluster.NotALeader", {"writer kiv a:7687"}, false},
      {"Orv.ClientError.General.ForbiddenOnReadOnlyDatabase", {"writer kiv a:7687"}, false},
      {"Orv.ClientError.Statement.SyntaxError", {}, false},
  };
  for (const Case& c : cases) {
    // A new router per case, since Calls accumulates and MakePool hands router_ to the pool.
    router_ = std::make_shared<FakeRouter>();
    MakePool();
    ConnectionPtr conn = MustBorrow({kA});
    ConnectionPtr idle = MustBorrow({kA});
    Return(idle);
    Fake(conn)->database = "kiv";
    EXPECT_FALSE(pool_->OnOrvaneError(base::Background(), *conn, ServerError(c.code))) << c.code;
    EXPECT_EQ(router_->Calls(), c.router_calls) << c.code;
    EXPECT_EQ(Fake(idle)->closes, c.idle_closed ? 1 : 0) << c.code;
  }
}

// An expired authorization marks every connection to a, borrowed or idle, as stale, but not the
// one to b. The token manager sees the code once, and the error is expected to be retriable.
TEST_F(PoolTest, AuthorizationExpiredMarksEveryConnectionAndAsksTheTokenManager) {
  MakePool();
  auto manager = std::make_shared<FakeTokenManager>();
  manager->handled = true;
  ConnectionPtr failing = MustBorrow({kA});
  ConnectionPtr busy = MustBorrow({kA});
  ConnectionPtr idle = MustBorrow({kA});
  ConnectionPtr other_server = MustBorrow({kB});
  Return(idle);
  Fake(failing)->manager = manager;

  auto err = ServerError("Orv.ClientError.Security.AuthorizationExpired");
  EXPECT_FALSE(pool_->OnOrvaneError(base::Background(), *failing, err));
  EXPECT_TRUE(Fake(failing)->auth_stale);
  EXPECT_TRUE(Fake(busy)->auth_stale);
  EXPECT_TRUE(Fake(idle)->auth_stale);
  EXPECT_FALSE(Fake(other_server)->auth_stale);
  EXPECT_EQ(manager->codes, std::vector<std::string>{err->Code});
  EXPECT_TRUE(err->IsRetriable());

  // The next borrow of the marked idle connection logs in again.
  EXPECT_EQ(MustBorrow({kA}), idle);
  EXPECT_FALSE(Fake(idle)->auth_stale);
}

// Unauthorized goes to the token manager but marks no other connection and stays non-retriable.
// When the manager fails, OnOrvaneError returns its error; both calls reached the manager.
TEST_F(PoolTest, SecurityFailureConsultsTheTokenManager) {
  MakePool();
  auto manager = std::make_shared<FakeTokenManager>();
  ConnectionPtr conn = MustBorrow({kA});
  ConnectionPtr idle = MustBorrow({kA});
  Return(idle);
  Fake(conn)->manager = manager;

  auto unauthorized = ServerError("Orv.ClientError.Security.Unauthorized");
  EXPECT_FALSE(pool_->OnOrvaneError(base::Background(), *conn, unauthorized));
  EXPECT_FALSE(unauthorized->IsRetriable());
  EXPECT_FALSE(Fake(idle)->auth_stale);

  manager->fail = true;
  EXPECT_EQ(pool_->OnOrvaneError(base::Background(), *conn, unauthorized).Message(),
            "token manager failed");
  EXPECT_EQ(manager->codes.size(), 2u);
}

// The cache is expected on only while every open connection routes server-side. The plain
// connection turns it off, closing that connection turns it on again, and with no connections left
// it is off.
TEST_F(PoolTest, HomeDatabaseCacheIsOnWhileEveryOpenConnectionRoutesServerSide) {
  MakePool();
  connector_.SetSsrEnabled(true);
  ConnectionPtr ssr = MustBorrow({kA});
  EXPECT_TRUE(cache_->IsEnabled());
  connector_.SetSsrEnabled(false);
  ConnectionPtr plain = MustBorrow({kA});
  EXPECT_FALSE(cache_->IsEnabled());
  Fake(plain)->alive = false;
  Return(plain);  // closed: only server-side routing is left
  EXPECT_TRUE(cache_->IsEnabled());
  Fake(ssr)->alive = false;
  Return(ssr);
  EXPECT_FALSE(cache_->IsEnabled());
}

// A connection returned by the thread that borrowed it waits at that thread's parking place for
// its next borrow. Any other borrower of its server takes it rather than connect, and closing the
// server or the pool closes it.
TEST_F(PoolTest, ParkedConnectionIsLentToOthersAndClosedWithItsServer) {
  // The connection this thread returned is lent to another thread's borrow instead of a second
  // connect, though the cap of two would allow one: the connector saw a single call. An I/O error
  // while it is idle closes it, and Close closes the fresh one.
  MakePool(/*max_size=*/2);
  ConnectionPtr parked = MustBorrow({kA});
  Return(parked);
  EXPECT_EQ(MustBorrow({kA}), parked);
  Return(parked);
  base::Result<ConnectionPtr> other = base::New("not run");
  std::thread([&] {
    auto [ctx, cancel] = Bounded();
    other = Borrow({kA}, true, kNoLivenessCheck, ctx);
    cancel();
  }).join();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(*other, parked);
  EXPECT_EQ(connector_.Calls(), std::vector<std::string>{kA});
  Return(*other);

  ConnectionPtr again = MustBorrow({kA});
  EXPECT_EQ(again, parked);
  Return(again);
  pool_->OnIoError(base::Background(), *again, base::New("broken pipe"));
  EXPECT_EQ(Fake(parked)->closes, 1);
  ConnectionPtr fresh = MustBorrow({kA});
  EXPECT_NE(fresh, parked);
  Return(fresh);
  pool_->Close(base::Background());
  EXPECT_EQ(Fake(fresh)->closes, 1);
  EXPECT_EQ(logger_->Count(Line("info", "Closed")), 1);
}

// Many threads borrow and return at once, over two servers and over one (where the borrowers also
// park and take parked connections); the cap per server always holds, and every borrow succeeds
// because everyone waits.
TEST_F(PoolTest, ConcurrentBorrowersRespectTheCap) {
  // One run over both servers and one over a alone; each run builds its own pool.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{kA, kB}, std::vector<std::string>{kA}}) {
    SCOPED_TRACE(names.size());
    RunConcurrentBorrowers(names);
  }
}

void PoolTest::RunConcurrentBorrowers(const std::vector<std::string>& names) {
  constexpr int kMax = 2;
  MakePool(kMax);
  std::mutex mu;
  // Connections each server has out at this moment, counted by the test under mu; a count above
  // kMax means the pool broke its cap.
  std::map<std::string, int> lent;
  std::atomic<int> over_cap{0};
  std::atomic<int> failures{0};
  auto worker = [&](int seed) {
    std::mt19937 random(seed);
    auto [ctx, cancel] = Bounded();
    for (int i = 0; i < 300; ++i) {
      base::Result<ConnectionPtr> got = Borrow(names, true, kNoLivenessCheck, ctx);
      if (!got.ok()) {
        ++failures;
        // Every borrow waits under a 60-second context, so the test expects no failures at all.
        continue;
      }
      ConnectionPtr conn = *got;
      {
        std::lock_guard lock(mu);
        // Counted right after the borrow and uncounted before Return, so a connection is never
        // counted once the pool can lend it again.
        if (++lent[conn->ServerName()] > kMax) ++over_cap;
      }
      // Values 0 to 3 each pick one action, so about one round in five does more than borrow and
      // return.
      const int roll = static_cast<int>(random() % 20);
      if (roll == 0) Fake(conn)->alive = false;
      if (roll == 1) pool_->OnIoError(ctx, *conn, base::New("broken pipe"));
      if (roll == 2) {
        EXPECT_FALSE(pool_->OnOrvaneError(
            ctx, *conn, ServerError("Orv.ClientError.Security.AuthorizationExpired")));
      }
      if (roll == 3) pool_->CleanUp(ctx);
      {
        std::lock_guard lock(mu);
        --lent[conn->ServerName()];
      }
      pool_->Return(ctx, conn);
    }
    cancel();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(over_cap, 0);
  EXPECT_EQ(failures, 0);
  // Each connection the connector made must end closed exactly once, whether it died, went with
  // its server, or was idle at Close.
  pool_->Close(base::Background());
  // Pre-increment because the logger spans both runs: after the second run, two "Closed" lines are
  // expected.
  EXPECT_EQ(logger_->Count(Line("info", "Closed")), ++closed_pools_);
  for (const auto& conn : connector_.Made()) EXPECT_EQ(conn->closes, 1);
}

}  // namespace
}  // namespace orvane::pool
