#include "orvane/internal/racing/mutex.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvane::racing {

namespace {

// The lock's state lives apart from the lock object so that a cancellation callback that runs
// late (after its TryLock returned) still finds it alive.
struct LockState {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

class contextLock : public Mutex {
 public:
  bool TryLock(const base::Context& ctx) override {
    if (ctx.Err()) return false;
    std::unique_lock lock(state_->mu);
    if (!state_->held) {
      state_->held = true;
      return true;
    }
    lock.unlock();
    // Set under the state's mutex by the cancellation callback, so the wake-up cannot slip in
    // between a check and the wait. The Context itself is not asked while the mutex is held: its
    // Err may run the very callback that takes the mutex.
    auto ended = std::make_shared<bool>(false);
    base::StopFunc stop = ctx.AfterFunc([state = state_, ended] {
      std::lock_guard l(state->mu);
      *ended = true;
      state->cv.notify_all();
    });
    std::optional<base::Clock::time_point> deadline = ctx.Deadline();
    lock.lock();
    bool taken = false;
    for (;;) {
      if (!state_->held) {
        state_->held = true;
        taken = true;
        break;
      }
      if (*ended || (deadline && base::Clock::now() >= *deadline)) break;
      if (deadline) {
        state_->cv.wait_until(lock, *deadline);
      } else {
        state_->cv.wait(lock);
      }
    }
    lock.unlock();
    stop();
    return taken;
  }

  void Unlock() override {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->held) {
        std::fprintf(stderr, "fatal: Lock is not locked\n");
        std::abort();
      }
      state_->held = false;
    }
    // The woken waiter takes the lock even when its Context ends at the same moment, so one
    // wake-up is never lost.
    state_->cv.notify_one();
  }

 private:
  std::shared_ptr<LockState> state_ = std::make_shared<LockState>();
};

}  // namespace

std::unique_ptr<Mutex> NewMutex() { return std::make_unique<contextLock>(); }

}  // namespace orvane::racing
