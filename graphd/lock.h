// DatabaseLock: the readers-writer lock of one database.
//
// Transactions lock in two phases: the first read-only statement takes the shared side, the first
// updating statement the exclusive side (upgrading a shared hold), and both are held until the
// transaction ends. Waiting writers block new readers, so writers are not starved. Two holders of
// the shared side that both want to upgrade would wait for each other; the second one fails at
// once with a transient DeadlockDetected error instead (its transaction is then rolled back and
// retried). Waits also end when the caller's Context ends (a dropped connection, a deadline), with
// a transient error.
//
// Unlike std::shared_mutex, the lock may be released by another thread than the one that took
// it (a transaction may move between threads).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace graphd {

class DatabaseLock {
 public:
  base::Error LockShared(const base::Context& ctx);
  void UnlockShared();
  base::Error LockExclusive(const base::Context& ctx);
  // Turns the caller's shared hold into the exclusive one; on failure the shared hold remains.
  base::Error Upgrade(const base::Context& ctx);
  void UnlockExclusive();

 private:
  // Waits until `ready` holds, then calls `take`, both under mu_.
  base::Error Acquire(const base::Context& ctx, bool (DatabaseLock::*ready)() const,
                      void (DatabaseLock::*take)(), bool as_writer);
  void TakeShared() { ++readers_; }
  void TakeExclusive() { writer_ = true; }
  void TakeUpgrade() {
    readers_ = 0;
    writer_ = true;
  }
  bool SharedReady() const { return !writer_ && waiting_writers_ == 0; }
  bool ExclusiveReady() const { return !writer_ && readers_ == 0; }
  bool UpgradeReady() const { return !writer_ && readers_ == 1; }

  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
  bool upgrading_ = false;  // a shared holder waits to upgrade
};

}  // namespace graphd
