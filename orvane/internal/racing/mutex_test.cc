/*
 * Tests a lock whose TryLock either takes it or waits for it, and returns false once the caller's
 * Context has ended, whether that happened before the call or during the wait. Unlock hands the
 * lock on or frees it, and unlocking a free lock aborts. Sleep is checked for returning no error
 * after a short wait and Canceled when the Context was already cancelled.
 */
#include "orvane/internal/racing/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvane/internal/racing/sleep.h"

namespace orvane::racing {
namespace {

TEST(MutexTest, FreeLockIsTakenAndGivenBack) {
  auto mu = NewMutex();
  ASSERT_TRUE(mu->TryLock(base::Background()));
  mu->Unlock();
  ASSERT_TRUE(mu->TryLock(base::Background()));
  mu->Unlock();
}

TEST(MutexTest, EndedContextNeverTakesTheLock) {
  auto mu = NewMutex();
  // A deadline of now has already passed by the first TryLock, so this context is ended from the
  // start; cancel_expired is called only after its last use.
  auto [expired, cancel_expired] = base::WithDeadline(base::Background(), base::Clock::now());
  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  // Even a free lock is refused: the caller has given up.
  EXPECT_FALSE(mu->TryLock(expired));
  EXPECT_FALSE(mu->TryLock(cancelled));
  ASSERT_TRUE(mu->TryLock(base::Background()));
  // With the lock held, an ended context is still refused at once rather than left waiting on the
  // holder.
  EXPECT_FALSE(mu->TryLock(expired));
  mu->Unlock();
  cancel_expired();
}

TEST(MutexTest, WaiterGivesUpWhenItsContextIsCancelled) {
  auto mu = NewMutex();
  ASSERT_TRUE(mu->TryLock(base::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may run before TryLock starts or while it waits; TryLock must return false in
  // either order, and the test does not control which one happens.
  std::thread canceller([&cancel] { cancel(); });
  EXPECT_FALSE(mu->TryLock(ctx));
  canceller.join();
  mu->Unlock();
  // The waiter that gave up left nothing behind.
  ASSERT_TRUE(mu->TryLock(base::Background()));
  mu->Unlock();
}

TEST(MutexTest, WaiterWithDeadlineGivesUpWhenItPasses) {
  auto mu = NewMutex();
  ASSERT_TRUE(mu->TryLock(base::Background()));
  // The lock stays held, so this wait can only end when the 1 ms deadline passes.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
  EXPECT_FALSE(mu->TryLock(ctx));
  mu->Unlock();
  cancel();
}

TEST(MutexTest, WaiterTakesTheLockWhenItIsUnlocked) {
  auto mu = NewMutex();
  ASSERT_TRUE(mu->TryLock(base::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  // The lock is taken on the main thread and released on another, so the test expects Unlock to
  // hand it over across threads; the one-hour timeout only bounds a hang.
  std::thread holder([&mu] { mu->Unlock(); });
  EXPECT_TRUE(mu->TryLock(ctx));
  holder.join();
  mu->Unlock();
  cancel();
}

TEST(MutexTest, SerialisesManyThreads) {
  auto mu = NewMutex();
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
      for (int i = 0; i < 1000; ++i) {
        // Alternates a context that can end with Background, so waiters of both kinds contend for
        // the same lock.
        ASSERT_TRUE(mu->TryLock(i % 2 == 0 ? ctx : base::Background()));
        ++counter;
        mu->Unlock();
      }
      cancel();
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads × 1000 increments = 8000; a lost increment would mean two holders overlapped.
  EXPECT_EQ(counter, 8000);
}

TEST(MutexDeathTest, UnlockOfAFreeLockAborts) {
  auto mu = NewMutex();
  EXPECT_DEATH(mu->Unlock(), "Lock is not locked");
}

TEST(SleepTest, EndsWithTheContext) {
  // Sleep returns a base::Error, so false here means no error after the 1 µs wait.
  EXPECT_FALSE(Sleep(base::Background(), std::chrono::microseconds(1)));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(Sleep(ctx, std::chrono::hours(1)), base::Canceled());
}

}  // namespace
}  // namespace orvane::racing
