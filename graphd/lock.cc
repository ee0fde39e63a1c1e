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
    cv_.notify_all();
  });
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (as_writer) ++waiting_writers_;
    while (!(this->*ready)() && !ctx.Done()) cv_.wait(lock);
    if (as_writer) --waiting_writers_;
    if ((this->*ready)()) {
      (this->*take)();
    } else {
      err = LockTimeout("The transaction could not get the database lock before it ended: " +
                        ctx.Err().Message());
      cv_.notify_all();  // readers held back by this writer may go on
    }
  }
  stop();
  return err;
}

base::Error DatabaseLock::LockShared(const base::Context& ctx) {
  return Acquire(ctx, &DatabaseLock::SharedReady, &DatabaseLock::TakeShared, false);
}

void DatabaseLock::UnlockShared() {
  std::lock_guard<std::mutex> lock(mu_);
  --readers_;
  cv_.notify_all();
}

base::Error DatabaseLock::LockExclusive(const base::Context& ctx) {
  return Acquire(ctx, &DatabaseLock::ExclusiveReady, &DatabaseLock::TakeExclusive, true);
}

void DatabaseLock::UnlockExclusive() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace graphd
