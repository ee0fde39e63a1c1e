#include "libs/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Blocks until a callback registered on ctx has run: only the timer thread ends a context that
// nobody asks about.
void AwaitCallback(const Context& ctx) {
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  ctx.AfterFunc([&ran] { ran.set_value(); });
  done.wait();
}

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesToDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  static const ContextKey<int> kKey;
  Context valued = WithValue(child, kKey, 5);
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(valued.Err(), Canceled());
  EXPECT_FALSE(parent.Err());
  cancel_parent();
  EXPECT_EQ(parent.Err(), Canceled());
  EXPECT_EQ(Canceled().Message(), "context canceled");
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, unused] = WithCancel(parent);
  EXPECT_EQ(child.Err(), Canceled());
}

TEST(ContextTest, PassedDeadlineIsExceededAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());  // the first cause stays
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  const auto soon = Clock::now() + 1h;
  auto [parent, c1] = WithDeadline(Background(), soon);
  auto [child, c2] = WithDeadline(parent, soon + 1h);
  EXPECT_EQ(child.Deadline(), soon);
}

TEST(ContextTest, TimerWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  auto [child, cancel_child] = WithCancel(WithTimeout(Background(), 5ms).first);
  AwaitCallback(child);  // the child's callback fires at the deadline it inherited
  EXPECT_EQ(child.Err(), DeadlineExceeded());
}

// The timer thread is woken only for a deadline earlier than every pending one, and the entries
// of contexts that are gone are dropped: a short deadline behind many long ones, some of whose
// contexts have ended, still fires.
TEST(ContextTest, EarlierDeadlineFiresBehindLongerOnes) {
  std::vector<std::pair<Context, CancelFunc>> long_lived;
  for (int i = 0; i < 3000; ++i) {
    auto child = WithTimeout(Background(), std::chrono::hours(1));
    child.first.AfterFunc([] {});
    if (i % 2 == 0) {
      child.second();  // ended early: its entry is dropped at the next compaction
    } else {
      long_lived.push_back(std::move(child));
    }
  }
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  AwaitCallback(ctx);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  for (const auto& [c, unused] : long_lived) EXPECT_FALSE(c.Err());
}

// The timer thread may still sleep until the deadline of a context that ended; a later deadline
// added meanwhile does not wake it, and still fires once that sleep ends.
TEST(ContextTest, LaterDeadlineFiresAfterAnEarlierOneEnded) {
  auto [first, end_first] = WithTimeout(Background(), 20ms);
  first.AfterFunc([] {});
  end_first();
  auto [second, unused] = WithTimeout(Background(), 40ms);
  AwaitCallback(second);
  EXPECT_EQ(second.Err(), DeadlineExceeded());
}

TEST(ContextTest, AfterFuncRunsOnceOnCancelAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  ctx.AfterFunc([&] { ++runs; });
  StopFunc stop = ctx.AfterFunc([&] { runs += 100; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  // Registering on a done context runs at once.
  ctx.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, ValuesAreTypedAndShadowed) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kNumber;
  Context a = WithValue(Background(), kName, std::string("outer"));
  Context b = WithValue(a, kName, std::string("inner"));
  auto [c, cancel] = WithCancel(b);
  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(*a.Value(kName), "outer");
  EXPECT_EQ(c.Value(kNumber), nullptr);
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancellation) {
  static const ContextKey<int> kKey;
  auto [ctx, cancel] = WithCancel(WithValue(Background(), kKey, 3));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Err());
  ASSERT_NE(detached.Value(kKey), nullptr);
  EXPECT_EQ(*detached.Value(kKey), 3);
}

TEST(ContextTest, CanEndOnlyBelowACancellationOrDeadline) {
  static const ContextKey<int> kKey;
  auto [cancelable, cancel] = WithCancel(Background());
  auto [timed, cancel_timed] = WithTimeout(Background(), 1h);
  const struct {
    const char* name;
    Context ctx;
    bool can_end;
  } cases[] = {
      {"background", Background(), false},
      {"value over background", WithValue(Background(), kKey, 1), false},
      {"without cancel", WithoutCancel(cancelable), false},
      {"cancelable", cancelable, true},
      {"value over cancelable", WithValue(cancelable, kKey, 1), true},
      {"deadline", timed, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ctx.CanEnd(), c.can_end) << c.name;
  cancel();
  cancel_timed();
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_EQ(SleepFor(ctx, 1h), Canceled());
  t.join();
  EXPECT_FALSE(SleepFor(Background(), 0ms));
}

// A deadline enters the timer only with a context's first callback, and a context that ends, or
// is dropped, before its deadline leaves nothing behind in the timer.
TEST(ContextTest, FinishedDeadlinesReleaseTheirTimerEntry) {
  const size_t before = internal_context::PendingDeadlines();
  {
    std::vector<std::pair<Context, CancelFunc>> live;
    for (int i = 0; i < 1000; ++i) live.push_back(WithTimeout(Background(), 600s));
    EXPECT_EQ(internal_context::PendingDeadlines(), before);
    for (auto& [ctx, cancel] : live) ctx.AfterFunc([] {});
    EXPECT_EQ(internal_context::PendingDeadlines(), before + 1000);
    for (int i = 0; i < 500; ++i) live[i].second();  // cancelled
    EXPECT_EQ(internal_context::PendingDeadlines(), before + 500);
  }  // the rest are dropped
  EXPECT_EQ(internal_context::PendingDeadlines(), before);
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeout(parent, 600s);
  child.AfterFunc([] {});
  cancel_parent();  // ends the child through its parent
  EXPECT_EQ(internal_context::PendingDeadlines(), before);
}

// A deadline-only child ends at its deadline or with its parent, and a dropped one leaves
// nothing behind, in the timer or in its parent.
TEST(ContextTest, DeadlineOnlyChildEndsInTimeOrWithItsParent) {
  const size_t before = internal_context::PendingDeadlines();
  EXPECT_EQ(WithDeadlineOnly(Background(), Clock::now() - 1s).Err(), DeadlineExceeded());
  Context timed = WithDeadlineOnly(Background(), Clock::now() + 10ms);
  AwaitCallback(timed);  // the timer ends it
  EXPECT_EQ(timed.Err(), DeadlineExceeded());

  auto [parent, cancel_parent] = WithCancel(Background());
  const auto soon = Clock::now() + 1h;
  Context child = WithDeadlineOnly(parent, soon);
  EXPECT_EQ(child.Deadline(), soon);
  EXPECT_FALSE(child.Err());
  child.AfterFunc([] {});
  EXPECT_EQ(internal_context::PendingDeadlines(), before + 1);
  cancel_parent();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(internal_context::PendingDeadlines(), before);

  auto [live_parent, unused] = WithCancel(Background());
  {
    Context dropped = WithDeadlineOnly(live_parent, Clock::now() + 1h);
    dropped.AfterFunc([] {});
    EXPECT_EQ(internal_context::PendingDeadlines(), before + 1);
  }
  EXPECT_EQ(internal_context::PendingDeadlines(), before);
  EXPECT_FALSE(live_parent.Err());
}

// A deferred deadline is the parent itself until a deadline is set; with one, the child is made
// once, at the first Get, and the earlier of the two deadlines counts.
TEST(ContextTest, DeferredDeadlineIsMadeAtFirstUse) {
  const Context parent = Background();
  DeferredDeadline none(parent, std::nullopt);
  EXPECT_EQ(&none.Get(), &parent);
  EXPECT_EQ(none.Deadline(), std::nullopt);

  const auto soon = Clock::now() + 1h;
  DeferredDeadline bounded(parent, soon);
  EXPECT_EQ(bounded.Deadline(), soon);
  const Context& made = bounded.Get();
  EXPECT_NE(&made, &parent);
  EXPECT_EQ(made.Deadline(), soon);
  EXPECT_EQ(&bounded.Get(), &made);

  const Context earlier = WithDeadlineOnly(Background(), soon - 1min);
  DeferredDeadline later(earlier, soon);
  EXPECT_EQ(later.Deadline(), soon - 1min);
  EXPECT_EQ(later.Get().Deadline(), soon - 1min);
}

}  // namespace

}  // namespace base
