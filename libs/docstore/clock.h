// Clock: the time source of the bulk writer's rate limiter and batching timer.
//
// Production code uses SystemClock(); tests inject a clock they advance by hand, so that no test
// sleeps or depends on how fast the machine is. Times are absolute points of a monotonic clock.
//
// Thread safety: implementations must allow every operation from any thread at once.
#pragma once

#include <chrono>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace docstore {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Blocks until Now() has reached `when` or ctx is done. Returns ctx.Err() when ctx ended first
  // (also when it had already ended), else an empty Error.
  virtual base::Error SleepUntil(const base::Context& ctx, TimePoint when) = 0;
};

// The process's monotonic clock. The returned object lives for the whole process.
Clock& SystemClock();

}  // namespace docstore
