/*
 * Computes retry back-offs: NextBackOff is a pure formula over a given draw r, and Throttler::next
 * feeds it one draw from a generator shared by the whole process and guarded by a lock.
 */
#include "orvane/internal/retry/throttler.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace orvane::retry {
namespace {

double SharedRandom() {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // The top 53 bits as a fraction: uniform in [0, 1), never 1.
  return static_cast<double>(source() >> 11) * 0x1.0p-53;
}

}  // namespace

std::chrono::nanoseconds NextBackOff(std::chrono::nanoseconds t, double r) {
  const double ticks = static_cast<double>(t.count());
  // With t = 1 s and r = 0.5 the result is 2e9 - 2e8 + 2e8 ns, exactly 2 s.
  return std::chrono::nanoseconds(2 * t.count() - static_cast<int64_t>(0.2 * ticks) +
                                  static_cast<int64_t>(0.4 * ticks * r));
}

Throttler Throttler::next() const { return Throttler{NextBackOff(value, SharedRandom())}; }

}  // namespace orvane::retry
