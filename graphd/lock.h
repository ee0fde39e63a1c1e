// DatabaseLock: the readers-writer lock of one database.
//
// A transaction takes the exclusive side at its first updating statement and holds it until it
// commits or rolls back; a read-only statement of a transaction without it takes the shared side
// for the statement only. Waiting writers block new readers, so writers are not starved. Waits
// end early when the caller's Context ends (a dropped connection, a deadline), with a transient
// error.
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
  void UnlockExclusive();

 private:
  base::Error Wait(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                   bool (DatabaseLock::*ready)() const);
  bool SharedReady() const { return !writer_ && waiting_writers_ == 0; }
  bool ExclusiveReady() const { return !writer_ && readers_ == 0; }

  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace graphd
