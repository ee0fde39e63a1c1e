#include "graphd/lock.h"

#include "graphd/errors.h"
#include "libs/base/result.h"

namespace graphd {

base::Error DatabaseLock::Wait(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                               bool (DatabaseLock::*ready)() const) {
  if ((this->*ready)()) return base::Error();
  lock.unlock();
  base::StopFunc stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  lock.lock();
  while (!(this->*ready)() && !ctx.Done()) cv_.wait(lock);
  lock.unlock();
  stop();
  lock.lock();
  if ((this->*ready)()) return base::Error();
  return LockTimeout("The transaction could not get the database lock before it ended: " +
                     ctx.Err().Message());
}

base::Error DatabaseLock::LockShared(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  KIV_RETURN_IF_ERROR(Wait(ctx, lock, &DatabaseLock::SharedReady));
  ++readers_;
  return base::Error();
}

void DatabaseLock::UnlockShared() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--readers_ == 0) cv_.notify_all();
}

base::Error DatabaseLock::LockExclusive(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiting_writers_;
  base::Error err = Wait(ctx, lock, &DatabaseLock::ExclusiveReady);
  --waiting_writers_;
  if (err) {
    cv_.notify_all();  // readers held back by this writer may go on
    return err;
  }
  writer_ = true;
  return base::Error();
}

void DatabaseLock::UnlockExclusive() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

}  // namespace graphd
