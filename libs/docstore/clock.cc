#include "libs/docstore/clock.h"

#include <thread>

namespace docstore {
namespace {

// Waits shorter than this are spun rather than slept: a sleeping thread wakes tens of
// microseconds late, which would stretch a rate limiter's 100-microsecond steps.
constexpr auto kSpinBelow = std::chrono::microseconds(200);

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  base::Error SleepUntil(const base::Context& ctx, TimePoint when) override {
    if (base::Error err = ctx.Err()) return err;
    TimePoint now = Now();
    if (when - now > kSpinBelow && ctx.WaitUntil(when - kSpinBelow)) return ctx.Err();
    while (Now() < when) {
      if (base::Error err = ctx.Err()) return err;
    }
    return {};
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace docstore
