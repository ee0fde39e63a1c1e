#include "libs/docstore/clock.h"

namespace docstore {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  base::Error SleepUntil(const base::Context& ctx, TimePoint when) override {
    if (base::Error err = ctx.Err()) return err;
    if (when <= Now()) return {};
    if (ctx.WaitUntil(when)) return ctx.Err();
    return {};
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace docstore
