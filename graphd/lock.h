// DatabaseLock: the readers-writer lock of one database.
//
// A read-only statement holds the shared side while it runs, a streamed one until its result is
// read to the end or dropped; an updating statement takes the exclusive side, which its
// transaction keeps until it ends. So a transaction that only reads holds nothing between
// statements whose results it has read, and such an idle reader never stands in a writer's way.
// Waiting writers hold back new readers, so writers are not starved. A released exclusive side
// wakes one waiting writer, not all of them (each would only find the lock taken again); a
// thread that comes along while the lock is free takes it at once, without waiting its turn.
// Every wait ends when the caller's Context ends (the transaction's time-out, a dropped
// connection, a RESET), with a transient error.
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
  // Waits until `ready` holds, then calls `take`, both under mu_.
  base::Error Acquire(const base::Context& ctx, bool (DatabaseLock::*ready)() const,
                      void (DatabaseLock::*take)(), bool as_writer);
  void TakeShared() { ++readers_; }
  void TakeExclusive() { writer_ = true; }
  bool SharedReady() const { return !writer_ && waiting_writers_ == 0; }
  bool ExclusiveReady() const { return !writer_ && readers_ == 0; }

  // Wakes a waiting writer when the lock is free, else every waiting reader. Called without mu_.
  void WakeNext(bool writer_waits);

  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace graphd
