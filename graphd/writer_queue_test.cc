// The writer queue under contention, mixed with transactions and readers that take the lock
// themselves: every job runs once, alone, its caller hears of it once it is settled, and callers
// that give up in the queue run nothing.
#include "graphd/writer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "graphd/errors.h"

namespace graphd {
namespace {

bool Transient(const base::Error& err) {
  auto se = base::As<StatementError>(err);
  return se && se->classification() == "TransientError";
}

// kThreads threads: most queue jobs, one in four takes the exclusive or the shared lock itself;
// every seventh queued job's caller has given up before it comes. A small `capacity` makes
// callers that find the queue full take the lock on their own.
void Contend(size_t capacity) {
  DatabaseLock lock;
  std::atomic<uint64_t> logged{0}, settled{0};
  // The log offsets: each job logs one more; settling records how far the log is durable.
  WriterQueue queue(
      &lock,
      [&](uint64_t offset) {
        uint64_t was = settled.load();
        while (was < offset && !settled.compare_exchange_weak(was, offset)) {
        }
      },
      capacity, /*batch=*/8);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> inside{0}, readers{0}, overlaps{0}, ran{0}, gave_up{0}, wrong{0};
  auto exclusive = [&] {
    if (inside.fetch_add(1) != 0 || readers.load() != 0) ++overlaps;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto [ctx, cancel] = base::WithCancel(base::Background());
        switch ((t + i) % 8) {
          case 0:
            if (!lock.LockExclusive(ctx)) {
              exclusive();
              lock.UnlockExclusive();
            }
            break;
          case 1:
            if (!lock.LockShared(ctx)) {
              ++readers;
              if (inside.load() != 0) ++overlaps;
              --readers;
              lock.UnlockShared();
            }
            break;
          default: {
            const bool give_up = i % 7 == t % 7;
            if (give_up) cancel();
            bool job_ran = false;
            uint64_t offset = 0;
            base::Error err = queue.Run(ctx, [&]() -> uint64_t {
              job_ran = true;
              exclusive();
              return offset = logged.fetch_add(1) + 1;
            });
            if (err) {
              ++gave_up;
              if (!give_up || job_ran || !Transient(err)) ++wrong;
            } else {
              ++ran;
              // The caller hears of its job only once what it logged is settled.
              if (!job_ran || settled.load() < offset) ++wrong;
            }
          }
        }
        cancel();
      }
    });
  }
  for (std::thread& t : threads) t.join();  // a lost hand-off leaves a thread waiting here
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(ran.load(), 0);
}

TEST(WriterQueueTest, JobsRunAloneAndEveryCallerGetsThrough) {
  for (size_t capacity : {size_t{1024}, size_t{2}}) {
    SCOPED_TRACE(capacity);
    Contend(capacity);
  }
}

// While one caller runs the queue, a caller that has given up leaves the queue with a transient
// error and its job never runs; later callers still get through.
TEST(WriterQueueTest, CallerThatGivesUpInTheQueueRunsNothing) {
  DatabaseLock lock;
  WriterQueue queue(&lock);
  std::promise<void> started, go;
  std::thread first([&] {
    ASSERT_FALSE(queue.Run(base::Background(), [&]() -> uint64_t {
      started.set_value();
      go.get_future().wait();
      return 0;
    }));
  });
  started.get_future().wait();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  bool ran = false;
  EXPECT_TRUE(Transient(queue.Run(ctx, [&]() -> uint64_t {
    ran = true;
    return 0;
  })));
  EXPECT_FALSE(ran);
  bool second_ran = false;
  std::thread second([&] {
    EXPECT_FALSE(queue.Run(base::Background(), [&]() -> uint64_t {
      second_ran = true;
      return 0;
    }));
  });
  go.set_value();
  second.join();
  first.join();
  EXPECT_TRUE(second_ran);
}

// A caller whose Context ends once its job has started (here, most likely on the thread running
// the queue) hears of the job's end, not of a give-up: the job ran, once.
TEST(WriterQueueTest, CallerThatGivesUpAfterItsJobStartedHearsOfItsEnd) {
  DatabaseLock lock;
  WriterQueue queue(&lock);
  std::promise<void> first_started, first_go, second_started, second_go;
  std::thread first([&] {
    EXPECT_FALSE(queue.Run(base::Background(), [&]() -> uint64_t {
      first_started.set_value();
      first_go.get_future().wait();
      return 0;
    }));
  });
  first_started.get_future().wait();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> runs{0};
  base::Error second_err;
  std::thread second([&, ctx = ctx] {
    second_err = queue.Run(ctx, [&]() -> uint64_t {
      ++runs;
      second_started.set_value();
      second_go.get_future().wait();
      return 0;
    });
  });
  first_go.set_value();
  second_started.get_future().wait();
  cancel();
  second_go.set_value();
  second.join();
  first.join();
  EXPECT_FALSE(second_err) << second_err.Message();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace graphd
