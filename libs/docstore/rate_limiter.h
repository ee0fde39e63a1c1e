// RateLimiter: a token bucket that paces events to a fixed rate.
//
// The bucket holds at most `burst` tokens, starts full, and refills at `per_second` tokens per
// second. Wait takes one token, blocking until one is available. The bulk writer uses one limiter
// per writer (10000 per second, burst 1) to pace its queueing calls.
//
// Thread safety: Wait may be called from any number of threads at once; tokens are handed out in
// the order the calls took the lock.
#pragma once

#include <mutex>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/docstore/clock.h"

namespace docstore {

class RateLimiter {
 public:
  // per_second must be > 0 and burst >= 1. `clock` must outlive the limiter.
  RateLimiter(double per_second, int burst, Clock& clock);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token. Returns at once with ctx.Err() when ctx has ended, and at once with an error
  // when ctx's deadline would pass before a token is available (no token is taken then);
  // otherwise blocks until the token is due and returns an empty Error, or ctx.Err() when ctx
  // ends during the wait.
  base::Error Wait(const base::Context& ctx);

 private:
  Clock& clock_;
  const Clock::Duration interval_;  // time to earn one token
  const Clock::Duration capacity_;  // burst * interval_

  std::mutex mu_;
  // The theoretical arrival time: once the clock passes it the bucket is full. Every token taken
  // moves it one interval further (the generic cell rate algorithm form of a token bucket).
  Clock::TimePoint full_at_;  // guarded by mu_
};

}  // namespace docstore
