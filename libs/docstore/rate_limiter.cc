/*
 * Paces callers with one theoretical arrival time under a mutex. Each Wait moves it one interval
 * later, then sleeps until it lies at most the burst capacity ahead of now. A refused wait leaves
 * it unmoved.
 */
#include "libs/docstore/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace docstore {

RateLimiter::RateLimiter(double per_second, int burst, Clock& clock)
    : clock_(clock),
      interval_(std::chrono::duration_cast<Clock::Duration>(
          std::chrono::nanoseconds(std::llround(1e9 / per_second)))),
      capacity_(interval_ * burst),
      full_at_(clock.Now()) {}

base::Error RateLimiter::Wait(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  Clock::TimePoint due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::TimePoint now = clock_.Now();
    const Clock::TimePoint full_at = std::max(full_at_, now) + interval_;
    // With burst 1 and a 100µs interval, the first call gets due = now and the second gets due =
    // now + 100µs.
    due = full_at - capacity_;
    if (due > now) {
      std::optional<base::Clock::time_point> deadline = ctx.Deadline();
      if (deadline && *deadline < due) {
        return base::New("docstore: rate limiter wait would exceed context deadline");
      }
    }
    full_at_ = full_at;
  }
  return clock_.SleepUntil(ctx, due);
}

}  // namespace docstore
