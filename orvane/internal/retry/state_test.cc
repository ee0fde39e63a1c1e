/*
 * Tests State through a Fixture with a fake clock and a fake sleep. The sleep records each
 * requested wait and advances the fake clock by it, so retry-time limits are checked against
 * waited time without real delays. Cases cover the first attempt, contexts that end before the
 * first attempt, between attempts or during the wait, the growth of the back-off, failures on dead
 * connections and lost commits, both execution limits, and IsRetryable on plain, wrapped and
 * joined errors.
 */
#include "orvane/internal/retry/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/db/errors.h"
#include "orvane/internal/db/fake_connection.h"
#include "orvane/internal/errorutil/errors.h"

namespace orvane::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Every server error gets the message "msg", which the expected texts show as "(msg)".
base::Error Server(const char* code) { return base::Make<db::OrvaneError>(code, "msg"); }
base::Error Transient() { return Server("Orv.TransientError.General.DatabaseUnavailable"); }

// A state with an injected clock and sleep; the sleep records the waits and may be told to fail.
struct Fixture {
  Fixture() {
    state.MaxTransactionRetryTime = seconds(30);
    // The back-off starts from 1 s, and the first wait the tests accept lies between 1.8 and 2.2
    // s.
    state.Throttle = Throttler{seconds(1)};
    // The limit is high enough that the dead-connection count never ends a test unless that test
    // lowers it.
    state.MaxDeadConnections = 100;
    state.LogName = "session";
    // State keeps pointers to the Fixture's members, and the lambdas capture this, so a Fixture
    // must stay where it was built and never be copied or moved.
    state.Now = &clock;
    state.Sleep = &sleep;
  }
  NowFunc clock = [this] { return now; };
  SleepFunc sleep = [this](const base::Context&, nanoseconds d) {
    waits.push_back(d);
    // Advancing the fake clock makes each wait count towards MaxTransactionRetryTime.
    now += d;
    // sleep_error is empty by default, so the wait succeeds and Continue retries.
    return sleep_error;
  };
  State state;
  // The fake clock starts at the epoch; only differences between readings matter.
  base::Clock::time_point now{};
  std::vector<nanoseconds> waits;
  base::Error sleep_error;
  base::Context ctx;
  internal::db::FakeConnection live;
  // dead is built with alive cleared by an immediately invoked lambda; the tests use it as the
  // connection that is no longer alive.
  internal::db::FakeConnection dead = [] {
    internal::db::FakeConnection c;
    c.alive = false;
    return c;
  }();
};

TEST(RetryStateTest, FirstAttemptRunsWithoutWaiting) {
  Fixture f;
  // With Errs empty, Continue returns true before any sleep.
  EXPECT_TRUE(f.state.Continue(f.ctx));
  EXPECT_TRUE(f.waits.empty());
}

TEST(RetryStateTest, ContextEndedBeforeTheFirstAttempt) {
  struct Case {
    bool deadline;
    std::string want;
  };
  // A cancellation comes back as plain "context canceled", while an expired deadline comes back
  // wrapped as a ConnectivityError.
  for (const Case& c : {Case{false, "context canceled"},
                        Case{true, "ConnectivityError: context deadline exceeded"}}) {
    Fixture f;
    // A negative timeout puts the deadline in the past, so the context has ended before Continue
    // runs.
    auto [ctx, cancel] =
        c.deadline ? base::WithTimeout(f.ctx, nanoseconds(-1)) : base::WithCancel(f.ctx);
    if (!c.deadline) cancel();
    EXPECT_FALSE(f.state.Continue(ctx));
    EXPECT_EQ(f.state.ProduceError().Message(), c.want);
    EXPECT_TRUE(f.waits.empty());
  }
}

TEST(RetryStateTest, TransientFailureWaitsOnceThenRetries) {
  Fixture f;
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  ASSERT_TRUE(f.state.Continue(f.ctx));
  ASSERT_EQ(f.waits.size(), 1u);
  // 2 s ± 10%: the first wait must land between 1.8 and 2.2 s.
  EXPECT_GE(f.waits[0], milliseconds(1800));
  EXPECT_LT(f.waits[0], milliseconds(2200));

  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  ASSERT_TRUE(f.state.Continue(f.ctx));
  ASSERT_EQ(f.waits.size(), 2u);
  EXPECT_GE(f.waits[1], milliseconds(3240));
  // The second window, 3.24 to 4.84 s, lies wholly above the first, so the back-off must grow.
  EXPECT_LT(f.waits[1], milliseconds(4840));
}

TEST(RetryStateTest, FailureOnADeadConnectionRetriesAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.state.Continue(f.ctx));
  // A ConnectivityError on a dead connection that was not committing is retryable and skips the
  // wait.
  f.state.OnFailure(f.ctx, base::Make<errorutil::ConnectivityError>(errorutil::EndOfStream()),
                    &f.dead, false);
  EXPECT_TRUE(f.state.Continue(f.ctx));
  EXPECT_TRUE(f.waits.empty());
  EXPECT_EQ(f.state.Throttle.value, seconds(1));  // unchanged by a retry without a wait
  // The next failure on a live connection waits again.
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  EXPECT_TRUE(f.state.Continue(f.ctx));
  EXPECT_EQ(f.waits.size(), 1u);
}

TEST(RetryStateTest, CommitOnADeadConnectionIsNotRetried) {
  Fixture f;
  ASSERT_TRUE(f.state.Continue(f.ctx));
  const base::Error io = errorutil::EndOfStream();
  // A raw EOF during a commit on a dead connection gets wrapped as a lost commit and is not
  // retried.
  f.state.OnFailure(f.ctx, io, &f.dead, true);
  EXPECT_FALSE(f.state.Continue(f.ctx));
  const base::Error err = f.state.ProduceError();
  // The text reads outward to inward: the ConnectivityError added by WrapError, then the
  // lost-commit text, then EOF.
  EXPECT_EQ(err.Message(), "ConnectivityError: Connection lost during commit: EOF");
  auto conn = base::As<errorutil::ConnectivityError>(err);
  ASSERT_NE(conn, nullptr);
  // Digs through both layers to check that the original error is kept unchanged as the innermost
  // one.
  auto lost =
      std::dynamic_pointer_cast<const errorutil::CommitFailedDeadError>(conn->Inner.shared());
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->Inner, io);
  EXPECT_TRUE(f.waits.empty());
}

TEST(RetryStateTest, NonRetryableFailureEndsAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.state.Continue(f.ctx));
  const base::Error own = base::New("the work failed");
  f.state.OnFailure(f.ctx, own, &f.live, false);
  EXPECT_FALSE(f.state.Continue(f.ctx));
  // An error that is neither a connectivity nor a server error is returned unchanged as the
  // caller's error.
  EXPECT_EQ(f.state.ProduceError(), own);
  EXPECT_TRUE(f.waits.empty());
}

TEST(RetryStateTest, MaxRetryTimeZeroEndsAfterOneAttempt) {
  Fixture f;
  f.state.MaxTransactionRetryTime = nanoseconds(0);
  ASSERT_TRUE(f.state.Continue(f.ctx));
  const base::Error first = Transient();
  f.state.OnFailure(f.ctx, first, &f.live, false);
  // Without this 1 ns step the elapsed time would be 0, which is not over a zero maximum, and the
  // call would retry.
  f.now += nanoseconds(1);
  EXPECT_FALSE(f.state.Continue(f.ctx));
  const base::Error err = f.state.ProduceError();
  // One recorded failure is reported as "1 attempts", followed by the last error's text.
  EXPECT_EQ(err.Message(),
            "TransactionExecutionLimit: timeout (exceeded max retry time: 0s) after 1 attempts, "
            "last error: OrvaneError: Orv.TransientError.General.DatabaseUnavailable (msg)");
  auto limit = std::dynamic_pointer_cast<const errorutil::TransactionExecutionLimit>(err.shared());
  ASSERT_NE(limit, nullptr);
  // The limit error keeps the raw failures, not their wrapped forms.
  EXPECT_EQ(limit->Errors, std::vector<base::Error>{first});
  EXPECT_TRUE(f.waits.empty());
}

TEST(RetryStateTest, MaxRetryTimeIsCheckedBeforeTheWait) {
  Fixture f;
  f.state.MaxTransactionRetryTime = seconds(5);
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  // Trace: the first wait is 1.8 to 2.2 s and the second 3.24 to 4.84 s, so the clock ends between
  // 5.04 and 7.04 s. That is past 5 s, so the third Continue stops before waiting and only two
  // waits are recorded.
  ASSERT_TRUE(f.state.Continue(f.ctx));  // waits about 2 s
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  ASSERT_TRUE(f.state.Continue(f.ctx));  // 2 s passed, not over 5 s: waits again, past 5 s
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  EXPECT_FALSE(f.state.Continue(f.ctx));
  EXPECT_EQ(f.waits.size(), 2u);
  EXPECT_THAT(f.state.ProduceError().Message(),
              testing::StartsWith("TransactionExecutionLimit: timeout (exceeded max retry time: "
                                  "5s) after 3 attempts"));
}

// A start given by the caller is when the retry time began: the first Continue keeps it rather
// than reading the clock.
TEST(RetryStateTest, GivenStartCountsTowardsMaxRetryTime) {
  Fixture f;
  f.state.MaxTransactionRetryTime = seconds(5);
  // The start is the epoch and the clock moves 6 s ahead before the first Continue, which still
  // runs because nothing has failed yet.
  f.state.Start(f.now);
  f.now += seconds(6);
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  // Elapsed time is 6 s, over the 5 s maximum, so the first failure ends the call without any
  // wait.
  EXPECT_FALSE(f.state.Continue(f.ctx));
  EXPECT_TRUE(f.waits.empty());
  EXPECT_THAT(f.state.ProduceError().Message(),
              testing::StartsWith("TransactionExecutionLimit: timeout (exceeded max retry time: "
                                  "5s) after 1 attempts"));
}

TEST(RetryStateTest, TooManyDeadConnections) {
  Fixture f;
  // One dead-connection failure is allowed; the second makes the count 2, which is over 1.
  f.state.MaxDeadConnections = 1;
  const base::Error lost = base::Make<errorutil::ConnectivityError>(errorutil::EndOfStream());
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, lost, &f.dead, false);
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);  // a failure between does not reset it
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, lost, &f.dead, false);
  EXPECT_FALSE(f.state.Continue(f.ctx));
  EXPECT_THAT(f.state.ProduceError().Message(),
              testing::StartsWith("TransactionExecutionLimit: too many failed connection attempts "
                                  "(allowed max 1) after 3 attempts, last error: "
                                  "ConnectivityError: EOF"));
}

TEST(RetryStateTest, ContextEndedDuringTheWait) {
  Fixture f;
  // The fake sleep records the wait and then reports cancellation, so Continue ends with the sleep
  // error as the cause.
  f.sleep_error = base::Canceled();
  ASSERT_TRUE(f.state.Continue(f.ctx));
  f.state.OnFailure(f.ctx, Transient(), &f.live, false);
  EXPECT_FALSE(f.state.Continue(f.ctx));
  EXPECT_EQ(f.waits.size(), 1u);
  EXPECT_THAT(f.state.ProduceError().Message(),
              testing::StartsWith("TransactionExecutionLimit: context canceled after 1 attempts"));
}

TEST(RetryStateTest, ContextEndedBetweenAttempts) {
  Fixture f;
  auto [ctx, cancel] = base::WithCancel(f.ctx);
  ASSERT_TRUE(f.state.Continue(ctx));
  f.state.OnFailure(ctx, Transient(), &f.live, false);
  // Cancelled after the failure and before the next Continue, so the context check ends the call
  // ahead of any retry-time or back-off step.
  cancel();
  EXPECT_FALSE(f.state.Continue(ctx));
  // A context that ended between attempts gives the plain Canceled, not a limit error; Errs holds
  // the transient failure and then the cancellation.
  EXPECT_EQ(f.state.ProduceError(), base::Canceled());
  EXPECT_EQ(f.state.Errs.size(), 2u);
}

TEST(RetryStateTest, IsRetryable) {
  using errorutil::ConnectivityError;
  const base::Error marked = Server("Orv.ClientError.Security.TokenExpired");
  // The case exercises MarkRetriable on a server error; the expected result comes from that mark.
  std::dynamic_pointer_cast<const db::OrvaneError>(marked.shared())->MarkRetriable();
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  // Pool full is retryable because only a lost-commit or pool-time-out inner error makes a
  // connectivity error non-retryable; an empty error has no chain to search and gives false; in
  // the joined case the transient member decides.
  const Case cases[] = {
      {"pool full",
       base::Make<ConnectivityError>(
           base::Make<errorutil::PoolFull>(std::vector<std::string>{"kiv-db:7687"})),
       true},
      {"lost connection", base::Make<ConnectivityError>(errorutil::EndOfStream()), true},
      {"pool time-out",
       base::Make<ConnectivityError>(base::Make<errorutil::PoolTimeout>(
           base::DeadlineExceeded(), std::vector<std::string>{})),
       false},
      {"lost commit",
       base::Make<ConnectivityError>(
           base::Make<errorutil::CommitFailedDeadError>(errorutil::EndOfStream())),
       false},
      {"transient", Transient(), true},
      {"terminated", Server("Orv.TransientError.Transaction.Terminated"), false},
      {"not a leader", Server("Orv.ClientError.Cluster.NotALeader"), true},
      {"authorization expired", Server("Orv.ClientError.Security.AuthorizationExpired"), true},
      {"syntax", Server("Orv.ClientError.Statement.SyntaxError"), false},
      {"marked by the token manager", marked, true},
      {"usage", base::Make<errorutil::UsageError>("Pool closed"), false},
      {"plain", base::New("boom"), false},
      {"none", base::Error(), false},
      // Errors that a work function wrapped in its own are searched through.
      {"wrapped connectivity",
       base::Wrap("docstore: write failed",
                  base::Make<ConnectivityError>(errorutil::EndOfStream())),
       true},
      {"wrapped lost commit",
       base::Wrap("docstore: write failed",
                  base::Make<ConnectivityError>(
                      base::Make<errorutil::CommitFailedDeadError>(errorutil::EndOfStream()))),
       false},
      {"wrapped transient", base::Wrap("docstore: write failed", Transient()), true},
      {"joined", base::Join({base::New("first"), Transient()}), true},
  };
  // The case name is printed when a check fails, so the failing entry can be identified.
  for (const Case& c : cases) EXPECT_EQ(IsRetryable(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::retry
