// WriterQueue: runs the auto-commit writes of one database one after another under its exclusive
// lock, on whichever waiting thread holds the lock, so that the lock passes between statements
// without waking a thread for each.
//
// Run(ctx, job) queues the job; the first caller to find no one combining takes the database's
// exclusive lock (DatabaseLock) and runs the queued jobs in order, its own first, each to its end.
// It runs at most `batch` jobs, then releases the lock, so that explicit transactions and readers
// waiting for the lock get it between batches, and hands the turn to the caller of the first job
// still queued (whose wake-up is the one that job would cost anyway). A job returns the log
// offset its caller must wait for (0: none); once the lock is released, the runner calls
// `settle` with the batch's last offset (a flush of the log, which its callers would each wait
// for) and then wakes each job's caller, one wake-up per statement. A job runs on another
// caller's thread, while its own caller waits: it must use only what its caller owns and what
// the lock guards, and it must not throw.
//
// A caller whose Context ends while its job is queued takes the job back and gets a transient
// error, as a lock wait does; once a job has started it runs to its end (the job looks at the
// caller's Context itself). When the queue is full, Run takes the lock and runs the job on its
// own, as a plain writer does.
//
// Thread safety: Run may be called from any thread; the queue must outlive every call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "graphd/lock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace graphd {

class WriterQueue {
 public:
  using Job = std::function<uint64_t()>;
  using Settle = std::function<void(uint64_t offset)>;

  // An empty `settle` waits for nothing.
  explicit WriterQueue(DatabaseLock* lock, Settle settle = nullptr, size_t capacity = 1024,
                       int batch = 64)
      : lock_(lock), settle_(std::move(settle)), capacity_(capacity), batch_(batch) {}
  WriterQueue(const WriterQueue&) = delete;
  WriterQueue& operator=(const WriterQueue&) = delete;

  // Runs `job` under the exclusive lock, on this thread or another; returns once it has run.
  // Fails, without running it, when ctx ends before the job started.
  base::Error Run(const base::Context& ctx, const Job& job);

 private:
  // One call's job. Shared by the caller and whoever runs the queue, so that the runner may still
  // signal it after the caller saw its job done and went on.
  struct Waiter {
    enum State { kQueued, kTurn, kRunning, kDone, kDropped };
    Waiter(const base::Context& c, const Job& j) : ctx(c), job(j) {}
    const base::Context& ctx;
    const Job& job;
    std::mutex mu;  // after the queue's mu_
    std::condition_variable cv;
    // Under mu; a change from kQueued also under the queue's mu_. kRunning becomes kDone by the
    // runner alone.
    State state = kQueued;
    bool gave_up = false;  // the caller's Context ended; under mu
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // Waits until w's job has run (kDone), it is w's turn (kTurn), or ctx ended first (kDropped).
  Waiter::State Await(const WaiterPtr& w);
  // Runs queued jobs in order, the caller's own first, while holding the exclusive lock. A job
  // that has nothing to settle is done at once; the others go to *ran, done once `settle` has
  // reached *offset.
  void Combine(std::vector<WaiterPtr>* ran, uint64_t* offset);
  // Takes w out of the queue, giving the turn on if it had it; under mu_.
  void Leave(const WaiterPtr& w, bool had_turn);
  // Gives the turn to the first queued job's caller, or ends the turns; under mu_.
  void PassTurn();
  // Sets w's state and wakes its caller.
  static void Signal(Waiter& w, Waiter::State state);

  DatabaseLock* const lock_;
  const Settle settle_;
  const size_t capacity_;
  const int batch_;
  std::mutex mu_;
  std::deque<WaiterPtr> queue_;  // jobs not yet started; the one whose caller has the turn first
  bool combining_ = false;       // someone has the turn; false only while the queue is empty
};

}  // namespace graphd
