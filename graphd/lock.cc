#include "graphd/lock.h"

#include "graphd/errors.h"
#include "libs/base/result.h"

namespace graphd {

base::Error DatabaseLock::Acquire(const base::Context& ctx, bool (DatabaseLock::*ready)() const,
                                  void (DatabaseLock::*take)(), bool as_writer) {
  // The wake-up on cancellation is registered before the wait and removed after it, both
  // outside mu_, which the callback takes.
  base::StopFunc stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> g(mu_);
    readers_cv_.notify_all();
    writers_cv_.notify_all();
  });
  std::condition_variable& cv = as_writer ? writers_cv_ : readers_cv_;
  base::Error err;
  bool wake = false;
  bool writer_waits = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (as_writer) ++waiting_writers_;
    while (!(this->*ready)() && !ctx.Done()) cv.wait(lock);
    if (as_writer) --waiting_writers_;
    if ((this->*ready)()) {
      (this->*take)();
    } else {
      err = LockTimeout("The transaction could not get the database lock before it ended: " +
                        ctx.Err().Message());
      // A writer that gives up may have taken the wake-up meant for the next writer, or have
      // been the last writer holding readers back.
      wake = as_writer;
      writer_waits = waiting_writers_ > 0;
      if (writer_waits && !ExclusiveReady()) wake = false;  // its holder wakes the next one
    }
  }
  if (wake) WakeNext(writer_waits);
  stop();
  return err;
}

void DatabaseLock::WakeNext(bool writer_waits) {
  if (writer_waits) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

base::Error DatabaseLock::LockShared(const base::Context& ctx) {
  return Acquire(ctx, &DatabaseLock::SharedReady, &DatabaseLock::TakeShared, false);
}

void DatabaseLock::UnlockShared() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --readers_;
    wake = readers_ == 0 && waiting_writers_ > 0;
  }
  if (wake) WakeNext(true);
}

base::Error DatabaseLock::LockExclusive(const base::Context& ctx) {
  return Acquire(ctx, &DatabaseLock::ExclusiveReady, &DatabaseLock::TakeExclusive, true);
}

void DatabaseLock::UnlockExclusive() {
  bool writer_waits;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writer_ = false;
    writer_waits = waiting_writers_ > 0;
  }
  WakeNext(writer_waits);
}

}  // namespace graphd
