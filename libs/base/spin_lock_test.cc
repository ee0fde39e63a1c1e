#include "libs/base/spin_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

// Many threads taking the lock at once each hold it alone: no increment is lost.
TEST(LockSpinningTest, ExcludesUnderContention) {
  std::mutex mu;
  int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        LockSpinning(mu);
        std::lock_guard lock(mu, std::adopt_lock);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

// A holder that keeps the lock past the spinning and the yielding is waited for asleep, and the
// waiter gets the lock only once it is released.
TEST(LockSpinningTest, WaitsForALongHolder) {
  std::mutex mu;
  std::atomic<bool> released{false};
  mu.lock();
  std::thread waiter([&] {
    LockSpinning(mu);
    std::lock_guard lock(mu, std::adopt_lock);
    EXPECT_TRUE(released.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  released.store(true);
  mu.unlock();
  waiter.join();
}

}  // namespace
}  // namespace base
