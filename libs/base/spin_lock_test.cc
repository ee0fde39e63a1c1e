#include "libs/base/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

// A std::mutex taken with LockSpinning, as a Lockable, so that the tests both locks must pass
// run on each.
class SpinningStdMutex {
 public:
  void lock() { LockSpinning(mu_); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

template <typename Lock>
class ShortLockTest : public testing::Test {};
using ShortLocks = testing::Types<SpinningStdMutex, SpinMutex>;
TYPED_TEST_SUITE(ShortLockTest, ShortLocks);

// Many threads taking the lock at once each hold it alone: no increment is lost.
TYPED_TEST(ShortLockTest, ExcludesUnderContention) {
  TypeParam mu;
  int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

// A holder that keeps the lock past the spinning and the yielding is waited for asleep, and the
// waiter gets the lock only once it is released.
TYPED_TEST(ShortLockTest, WaitsForALongHolder) {
  TypeParam mu;
  std::atomic<bool> released{false};
  mu.lock();
  std::thread waiter([&] {
    std::lock_guard lock(mu);
    EXPECT_TRUE(released.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  released.store(true);
  mu.unlock();
  waiter.join();
}

TEST(SpinMutexTest, TryLockFailsWhileHeld) {
  SpinMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Holders that keep the lock past the spinning and the yielding leave their waiters asleep; each
// unlock wakes one, and every waiter gets the lock once it is released, not before.
TEST(SpinMutexTest, SleepingWaitersAreWoken) {
  SpinMutex mu;
  std::atomic<bool> released{false};
  std::atomic<int> done{0};
  mu.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::lock_guard lock(mu);
      EXPECT_TRUE(released.load());
      // Long enough that the other waiters fall asleep again.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  released.store(true);
  mu.unlock();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace base
