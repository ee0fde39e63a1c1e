// WriterQueue: runs the auto-commit writes of one database one after another under its exclusive
// lock, on whichever waiting thread holds the lock, so that the lock passes between statements
// without waking a thread for each.
//
// Run(ctx, job) queues the job; the first caller to find no one combining takes the database's
// exclusive lock (DatabaseLock) and runs the queued jobs in order, its own first, each to its end.
// It runs at most `batch` jobs, then releases the lock, so that explicit transactions and readers
// waiting for the lock get it between batches, and hands the turn to the caller of the first job
// still queued (whose wake-up is the one that job would cost anyway). A job returns the log
// offset its caller must wait for (0: none). Once the lock is released, the runner wakes the
// callers of the batch's jobs that wait for nothing, calls `settle` with the batch's last offset
// (a flush of the log, which its callers would each wait for) and then wakes the other callers:
// one wake-up per statement, none of them while the lock is held. A job runs on another
// caller's thread, while its own caller waits: it must use only what its caller owns and what
// the lock guards, and it must not throw.
//
// A caller whose Context ends while its job is queued takes the job back and gets a transient
// error, as a lock wait does; once a job has started it runs to its end (the job looks at the
// caller's Context itself). When the queue is full, Run takes the lock and runs the job on its
// own, as a plain writer does.
//
// Waiting: the caller of the last job queued, when that job runs now or is the next to run,
// spins briefly before it sleeps, so that the end of a short batch reaches it without a sleep and
// a wake-up; the others, and a caller whose job waits for `settle`, sleep at once. A caller sleeps on a futex of its
// own, so a wake-up reaches it alone, and only a sleeping caller costs its waker a system call.
// Wake-ups are made outside the queue's mutex. Linux only (futex).
//
// Thread safety: Run may be called from any thread; the queue must outlive every call.
#pragma once

#include <atomic>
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
  // wake it after the caller saw its job done and went on.
  struct Waiter {
    // What the caller is woken for. kTurn is set under the queue's mu_, and so is kDropped by the
    // caller itself; kGiveUp (the caller's Context ended: it is to look whether the job can be
    // taken back) only replaces kNone.
    enum Outcome : uint32_t { kNone, kGiveUp, kTurn, kDone, kDropped };
    Waiter(const base::Context& c, const Job& j, uint64_t t) : ctx(c), job(j), ticket(t) {}
    const base::Context& ctx;
    const Job& job;
    const uint64_t ticket;  // the job's place in the order of Run calls
    bool started = false;   // taken out of the queue by the runner; under the queue's mu_
    std::atomic<uint32_t> outcome{kNone};  // the word the caller sleeps on
    std::atomic<bool> sleeping{false};     // the caller sleeps, or is about to, on `outcome`
    std::atomic<bool> settling{false};     // the job ran and waits for `settle`
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  // Waits until w's job has run (kDone), it is w's turn (kTurn), or its Context ended before the
  // job started (kDropped).
  uint32_t Await(const WaiterPtr& w);
  // Sleeps until w's outcome is not kNone, and returns it.
  static uint32_t Sleep(Waiter& w);
  // Sets w's outcome and wakes its caller if it sleeps.
  static void Finish(Waiter& w, uint32_t outcome);
  // Wakes w's caller if it sleeps (w may be null).
  static void Wake(const WaiterPtr& w);
  // Runs queued jobs in order, the caller's own first, while holding the exclusive lock. A job
  // that has nothing to settle goes to *done, the others to *ran (done once `settle` has reached
  // *offset); their callers are woken after the lock is released.
  void Combine(std::vector<WaiterPtr>* done, std::vector<WaiterPtr>* ran, uint64_t* offset);
  // Takes w out of the queue, giving the turn on if it had it; under mu_. Returns whom to wake.
  WaiterPtr Leave(const WaiterPtr& w, bool had_turn);
  // Gives the turn to the first queued job's caller, or ends the turns; under mu_. Returns whom to
  // wake.
  WaiterPtr PassTurn();

  DatabaseLock* const lock_;
  const Settle settle_;
  const size_t capacity_;
  const int batch_;
  std::mutex mu_;
  std::deque<WaiterPtr> queue_;  // jobs not yet started; the one whose caller has the turn first
  bool combining_ = false;       // someone has the turn; false only while the queue is empty
  // Run calls queued so far: written under mu_, read by waiting callers without it.
  std::atomic<uint64_t> tickets_{0};
  // One past the ticket of the last job started: a caller whose ticket is below runs now or has
  // run, and one equal to it comes next. Read by waiting callers without mu_.
  std::atomic<uint64_t> started_{0};
};

}  // namespace graphd
