// Throttler: the back-off between two attempts of a managed transaction. Each step doubles the
// wait with a jitter of plus or minus a tenth of the doubled value: from t the next wait lies in
// [1.8 t, 2.2 t).
//
// Thread safety: a plain value; next() draws from a process-wide random source under a lock.
#pragma once

#include <chrono>

namespace orvane::retry {

struct Throttler {
  std::chrono::nanoseconds value{0};

  // The following back-off, drawn with the process's shared random source.
  Throttler next() const;
};

// 2t - trunc(0.2 t) + trunc(0.4 t r), for r in [0, 1).
std::chrono::nanoseconds NextBackOff(std::chrono::nanoseconds t, double r);

}  // namespace orvane::retry
