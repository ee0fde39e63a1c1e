#include "libs/http/handler_pool.h"

#include <gtest/gtest.h>

#include <latch>

namespace http {
namespace {

// Jobs that can only finish together: a bounded pool would deadlock, an elastic one grows.
TEST(ElasticPoolTest, GrowsForJobsThatBlockOnEachOther) {
  constexpr int kJobs = 32;
  std::latch all_running(kJobs);
  std::latch done(kJobs);
  {
    ElasticPool pool(2, std::chrono::milliseconds(10));
    for (int i = 0; i < kJobs; ++i) {
      pool.Submit([&] {
        all_running.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
    EXPECT_GE(pool.threads(), 2u);
  }  // the destructor waits for every thread
}

TEST(ElasticPoolTest, ReusesIdleThreads) {
  ElasticPool pool(4, std::chrono::hours(1));
  for (int round = 0; round < 50; ++round) {
    std::latch done(1);
    pool.Submit([&] { done.count_down(); });
    done.wait();
  }
  // One job at a time needs a thread or two (one may still be parking), never one per job.
  EXPECT_LT(pool.threads(), 10u);
}

}  // namespace
}  // namespace http
