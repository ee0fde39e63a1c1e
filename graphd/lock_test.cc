// The database lock under contention (a spinning writer, one writer woken per release, waiters
// that give up): writers exclude everyone, and every waiter gets through.
#include "graphd/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace graphd {
namespace {

// Runs kThreads threads that each take the lock kRounds times, mostly exclusively; with
// `giving_up`, every fifth wait is cancelled as it starts. Returns how many waits gave up.
int Contend(bool giving_up) {
  DatabaseLock lock;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> writers_in{0}, readers_in{0}, overlaps{0}, gave_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const bool writes = (t + i) % 4 != 0;
        // Every fifth wait belongs to a caller that goes away at about the same time.
        auto [ctx, cancel] = base::WithCancel(base::Background());
        std::thread canceller;
        if (giving_up && i % 5 == t % 5) canceller = std::thread([cancel = cancel] { cancel(); });
        base::Error err = writes ? lock.LockExclusive(ctx) : lock.LockShared(ctx);
        if (canceller.joinable()) canceller.join();
        if (err) {
          ++gave_up;
          continue;
        }
        if (writes) {
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) ++overlaps;
          writers_in.fetch_sub(1);
          lock.UnlockExclusive();
        } else {
          readers_in.fetch_add(1);
          if (writers_in.load() != 0) ++overlaps;
          readers_in.fetch_sub(1);
          lock.UnlockShared();
        }
        cancel();
      }
    });
  }
  for (std::thread& t : threads) t.join();  // a lost wake-up leaves a thread waiting here
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LT(gave_up.load(), kThreads * kRounds);
  return gave_up.load();
}

TEST(DatabaseLockTest, ContendedWritersAndReadersAllGetThrough) {
  EXPECT_EQ(Contend(/*giving_up=*/false), 0);
}

TEST(DatabaseLockTest, WaitersGivingUpLeaveTheOthersToGetThrough) { Contend(/*giving_up=*/true); }

}  // namespace
}  // namespace graphd
