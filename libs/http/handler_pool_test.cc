#include "libs/http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace http {
namespace {

PoolLimits Small(size_t threads, size_t queue) {
  PoolLimits limits;
  limits.max_threads = threads;
  limits.max_queue = queue;
  limits.reserve = 0;
  limits.idle_time = std::chrono::milliseconds(10);
  return limits;
}

// Beyond its cap the pool queues, and beyond the queue it refuses; queued jobs run once a thread
// is free, and the thread count never passes the cap.
TEST(ThreadPoolTest, CapQueueAndRefusal) {
  std::latch release(1);
  std::latch ran(3);
  std::atomic<size_t> most_threads{0};
  ThreadPool pool(Small(2, 1));
  auto job = [&] {
    release.wait();
    ran.count_down();
  };
  EXPECT_TRUE(pool.Submit(job));
  EXPECT_TRUE(pool.Submit(job));
  EXPECT_TRUE(pool.Submit(job));   // waits in the queue
  EXPECT_FALSE(pool.Submit(job));  // the queue is full
  EXPECT_FALSE(pool.Spawn([] {}));  // so is the pool
  most_threads = pool.threads();
  release.count_down();
  ran.wait();
  EXPECT_EQ(most_threads.load(), 2u);
}

TEST(ThreadPoolTest, ReusesIdleThreads) {
  PoolLimits limits = Small(64, 0);
  limits.reserve = 4;
  limits.idle_time = std::chrono::hours(1);
  ThreadPool pool(limits);
  for (int round = 0; round < 50; ++round) {
    std::latch done(1);
    ASSERT_TRUE(pool.Submit([&] { done.count_down(); }));
    done.wait();
  }
  // One job at a time needs a thread or two (one may still be parking), never one per job.
  EXPECT_LT(pool.threads(), 10u);
}

TEST(ThreadPoolTest, SpawnedThreadsCountAgainstTheCap) {
  ThreadPool pool(Small(1, 4));
  std::latch release(1);
  std::latch done(1);
  ASSERT_TRUE(pool.Spawn([&] {
    release.wait();
    done.count_down();
  }));
  EXPECT_FALSE(pool.Spawn([] {}));
  std::latch queued_ran(1);
  EXPECT_TRUE(pool.Submit([&] { queued_ran.count_down(); }));  // waits: no thread is free
  release.count_down();
  done.wait();
  queued_ran.wait();  // the spawned thread, once free, ran the queued job
}

}  // namespace
}  // namespace http
