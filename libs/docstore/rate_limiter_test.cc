/*
 * Tests the limiter against a fake clock that each case moves by hand, so no case depends on real
 * elapsed time. Threaded cases call WaitForSleepers(1) before advancing the clock, so each Advance
 * comes after the waiter's Wait. The cases cover the free first token, the cap on tokens saved
 * while idle, an ended context, a refusal against a deadline, and cancellation during the sleep.
 */
#include "libs/docstore/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libs/docstore/docstoretest/fake_clock.h"

namespace docstore {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RateLimiterTest, FirstTokenIsFreeThenOnePerInterval) {
  docstoretest::FakeClock clock;
  RateLimiter limiter(10000, 1, clock);
  ASSERT_FALSE(limiter.Wait(base::Background()));

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(limiter.Wait(base::Background()));
    done = true;
  });
  clock.WaitForSleepers(1);
  // At 10000 per second the interval is 100µs. After the free first token, the second is due 100µs
  // after the start, so 99µs leaves the waiter asleep and the last 1µs releases it.
  clock.Advance(microseconds(99));
  EXPECT_FALSE(done);
  clock.Advance(microseconds(1));
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(RateLimiterTest, IdleTimeDoesNotSaveMoreThanTheBurst) {
  docstoretest::FakeClock clock;
  RateLimiter limiter(10, 2, clock);  // 100ms per token, two tokens at most
  // The arrival time still holds the construction time, so after 5s max(full_at_, now) takes now.
  // The two tokens are due at now - 100ms and now, and neither sleeps.
  clock.Advance(std::chrono::seconds(5));
  const auto start = clock.Now();
  // Both saved tokens are taken without sleeping.
  ASSERT_FALSE(limiter.Wait(base::Background()));
  ASSERT_FALSE(limiter.Wait(base::Background()));
  EXPECT_EQ(clock.Now(), start);

  // The third token is due at start + 100ms: full_at reaches start + 300ms, minus the 200ms
  // capacity.
  std::thread waiter([&] { EXPECT_FALSE(limiter.Wait(base::Background())); });
  clock.WaitForSleepers(1);
  clock.Advance(milliseconds(100));
  waiter.join();
}

TEST(RateLimiterTest, EndedContextFailsAtOnce) {
  docstoretest::FakeClock clock;
  RateLimiter limiter(1, 1, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(limiter.Wait(ctx), base::Canceled());
}

TEST(RateLimiterTest, DeadlineBeforeTheTokenFailsWithoutWaiting) {
  // The fake time runs an hour ahead, so a deadline an hour from now falls between the first
  // token (free) and the second (due one second later).
  docstoretest::FakeClock clock(std::chrono::steady_clock::now() + std::chrono::hours(1));
  RateLimiter limiter(1, 1, clock);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  ASSERT_FALSE(limiter.Wait(ctx));
  // The refused call returns before full_at_ is stored, so no token is taken.
  base::Error err = limiter.Wait(ctx);
  EXPECT_EQ(err.Message(), "docstore: rate limiter wait would exceed context deadline");
  cancel();
}

TEST(RateLimiterTest, CancelDuringWaitReturnsTheContextError) {
  docstoretest::FakeClock clock;
  RateLimiter limiter(1, 1, clock);
  ASSERT_FALSE(limiter.Wait(base::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  // The init-capture copies ctx, because a structured binding cannot be captured directly before
  // C++20.
  std::thread waiter([&, ctx = ctx] { err = limiter.Wait(ctx); });
  clock.WaitForSleepers(1);
  cancel();
  waiter.join();
  EXPECT_EQ(err, base::Canceled());
}

}  // namespace
}  // namespace docstore
