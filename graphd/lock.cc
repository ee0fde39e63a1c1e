#include "graphd/lock.h"

#include "graphd/errors.h"
#include "libs/base/result.h"
#include "libs/base/spin_lock.h"

namespace graphd {
namespace {

// How many times a waiting writer looks at the lock before it sleeps: some tens of
// microseconds, about what waking a sleeping thread costs.
constexpr int kSpins = 2000;

}  // namespace

base::Error DatabaseLock::Acquire(const base::Context& ctx, bool (DatabaseLock::*ready)() const,
                                  void (DatabaseLock::*take)(), bool as_writer) {
  {
    // A free lock is taken at once, with no wait for the Context to end. mu_ is held for a few
    // instructions only, so a thread waiting for it spins and yields rather than sleeps.
    base::LockSpinning(mu_);
    std::lock_guard<std::mutex> g(mu_, std::adopt_lock);
    if ((this->*ready)()) {
      (this->*take)();
      return base::Error();
    }
  }
  // The wake-up on cancellation is registered before the wait and removed after it, both
  // outside mu_, which the callback takes.
  base::StopFunc stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> g(mu_);
    readers_cv_.notify_all();
    writers_cv_.notify_all();
  });
  std::condition_variable& cv = as_writer ? writers_cv_ : readers_cv_;
  base::Error err;
  Wake wake = Wake::kNone;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (as_writer) ++waiting_writers_;
    if (as_writer && !spinning_ && !(this->*ready)()) {
      spinning_ = true;
      lock.unlock();
      SpinForExclusive();
      lock.lock();
      spinning_ = false;  // from here on, a release wakes a sleeping writer again
    }
    while (!(this->*ready)() && !ctx.Done()) cv.wait(lock);
    if (as_writer) --waiting_writers_;
    if ((this->*ready)()) {
      (this->*take)();
    } else {
      err = LockTimeout("The transaction could not get the database lock before it ended: " +
                        ctx.Err().Message());
      // A writer that gives up may have taken the wake-up meant for the next writer, or have
      // been the last writer holding readers back. While the lock is held, its holder wakes the
      // next writer.
      if (as_writer && (waiting_writers_ == 0 || ExclusiveReady())) wake = NextToWake();
    }
  }
  WakeUp(wake);
  stop();
  return err;
}

void DatabaseLock::SpinForExclusive() const {
  for (int i = 0; i < kSpins && !ExclusiveReady(); ++i) base::CpuRelax();
}

DatabaseLock::Wake DatabaseLock::NextToWake() const {
  if (waiting_writers_ == 0) return Wake::kReaders;
  return spinning_ ? Wake::kNone : Wake::kWriter;
}

void DatabaseLock::WakeUp(Wake wake) {
  if (wake == Wake::kWriter) writers_cv_.notify_one();
  if (wake == Wake::kReaders) readers_cv_.notify_all();
}

base::Error DatabaseLock::LockShared(const base::Context& ctx) {
  return Acquire(ctx, &DatabaseLock::SharedReady, &DatabaseLock::TakeShared, false);
}

void DatabaseLock::UnlockShared() {
  Wake wake = Wake::kNone;
  {
    base::LockSpinning(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    if (readers_.fetch_sub(1, std::memory_order_relaxed) == 1 && waiting_writers_ > 0) {
      wake = NextToWake();
    }
  }
  WakeUp(wake);
}

base::Error DatabaseLock::LockExclusive(const base::Context& ctx) {
  return Acquire(ctx, &DatabaseLock::ExclusiveReady, &DatabaseLock::TakeExclusive, true);
}

void DatabaseLock::UnlockExclusive() {
  Wake wake;
  {
    base::LockSpinning(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    writer_.store(false, std::memory_order_relaxed);
    wake = NextToWake();
  }
  WakeUp(wake);
}

}  // namespace graphd
