// DatabaseLock: the readers-writer lock of one database.
//
// A read-only statement holds the shared side while it runs, a streamed one until its result is
// read to the end or dropped; an updating statement takes the exclusive side, which its
// transaction keeps until it ends. So a transaction that only reads holds nothing between
// statements whose results it has read, and such an idle reader never stands in a writer's way.
// Waiting writers hold back new readers, so writers are not starved. A released exclusive side
// wakes one waiting writer, not all of them (each would only find the lock taken again); a
// thread that comes along while the lock is free takes it at once, without waiting its turn.
// One waiting writer at a time spins briefly before it sleeps, so that a lock held for a short
// statement passes to the next writer without the cost of waking a sleeping thread.
// Every wait ends when the caller's Context ends (the transaction's time-out, a dropped
// connection, a RESET), with a transient error; a lock that is free is taken without looking at
// the Context (so without registering for its end).
//
// Unlike std::shared_mutex, the lock may be released by another thread than the one that took
// it (a transaction may move between threads).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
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
  enum class Wake { kNone, kWriter, kReaders };

  // Waits until `ready` holds, then calls `take`, both under mu_.
  base::Error Acquire(const base::Context& ctx, bool (DatabaseLock::*ready)() const,
                      void (DatabaseLock::*take)(), bool as_writer);
  // Spins, without mu_, until the exclusive side looks free or the spin ends.
  void SpinForExclusive() const;
  void TakeShared() { readers_.fetch_add(1, std::memory_order_relaxed); }
  void TakeExclusive() { writer_.store(true, std::memory_order_relaxed); }
  bool SharedReady() const {
    return !writer_.load(std::memory_order_relaxed) && waiting_writers_ == 0;
  }
  bool ExclusiveReady() const {
    return !writer_.load(std::memory_order_relaxed) &&
           readers_.load(std::memory_order_relaxed) == 0;
  }
  // Who is to be woken now that the lock may be free; under mu_.
  Wake NextToWake() const;
  // Wakes them; without mu_.
  void WakeUp(Wake wake);

  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  // Written under mu_; a spinning writer reads them without it.
  std::atomic<int> readers_{0};
  std::atomic<bool> writer_{false};
  int waiting_writers_ = 0;  // including the spinning one
  bool spinning_ = false;    // a waiting writer spins: no one need wake a writer
};

}  // namespace graphd
