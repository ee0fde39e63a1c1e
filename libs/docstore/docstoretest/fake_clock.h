// FakeClock: a Clock for tests that moves only when the test calls Advance.
//
// SleepUntil blocks until Advance has moved the time to the wake-up point or the context ends
// (short sleeps may pass at once, see AutoAdvance).
// WaitForSleepers lets a test wait, without sleeping, until a thread is blocked in SleepUntil.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include "libs/docstore/clock.h"

namespace docstoretest {

class FakeClock final : public docstore::Clock {
 public:
  // Starts at the real monotonic time, so that context deadlines compare sensibly with it.
  FakeClock() : now_(std::chrono::steady_clock::now()) {}
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  // From now on, a sleep of at most `max` moves the time forward to its end at once instead of
  // waiting for Advance (so short waits, such as a rate limiter's, pass while long ones block).
  void AutoAdvance(Duration max) {
    std::lock_guard<std::mutex> lock(mu_);
    auto_advance_ = max;
  }

  base::Error SleepUntil(const base::Context& ctx, TimePoint when) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (when <= now_ + auto_advance_ && !ctx.Done()) {
        if (when > now_) SetNowLocked(when);
        return {};
      }
    }
    // Registered before taking mu_: the callback runs at once when ctx has already ended.
    base::StopFunc stop = ctx.AfterFunc([this] {
      std::lock_guard<std::mutex> lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    auto wake = wakeups_.insert(when);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= when || ctx.Done(); });
    wakeups_.erase(wake);
    const bool woke_in_time = now_ >= when;
    lock.unlock();
    stop();
    return woke_in_time ? base::Error() : ctx.Err();
  }

  void Advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    SetNowLocked(now_ + d);
  }

  // Blocks until at least n threads are inside SleepUntil.
  void WaitForSleepers(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return wakeups_.size() >= n; });
  }

 private:
  // Wakes the sleepers only when one of them is due, so that moving the time in small steps
  // costs no wake-ups.
  void SetNowLocked(TimePoint now) {
    now_ = now;
    if (!wakeups_.empty() && *wakeups_.begin() <= now_) changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::multiset<TimePoint> wakeups_;  // the wake-up points of the threads in SleepUntil
  Duration auto_advance_{0};
};

}  // namespace docstoretest
