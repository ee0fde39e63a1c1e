#include "graphd/writer_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "graphd/errors.h"
#include "libs/base/spin_lock.h"

namespace graphd {
namespace {

// How many times a caller whose job is about to end looks at it before it sleeps: some tens of
// microseconds, about what a sleep and a wake-up cost, as the database lock's spinning writer.
constexpr int kSpins = 2000;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* Word(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

base::Error GaveUp(const base::Context& ctx) {
  return LockTimeout("The transaction could not get the database lock before it ended: " +
                     ctx.Err().Message());
}

}  // namespace

base::Error WriterQueue::Run(const base::Context& ctx, const Job& job) {
  WaiterPtr w;
  bool turn = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() < capacity_) {
      w = std::make_shared<Waiter>(ctx, job, tickets_.fetch_add(1, std::memory_order_relaxed));
      queue_.push_back(w);
      if (!combining_) {
        combining_ = true;
        turn = true;
        w->outcome.store(Waiter::kTurn, std::memory_order_relaxed);
      }
    }
  }
  if (w == nullptr) {
    if (base::Error err = lock_->LockExclusive(ctx)) return err;
    uint64_t offset = job();
    lock_->UnlockExclusive();
    if (settle_ && offset != 0) settle_(offset);
    return base::Error();
  }
  if (!turn) {
    const uint32_t outcome = Await(w);
    if (outcome == Waiter::kDone) return base::Error();
    if (outcome == Waiter::kDropped) return GaveUp(ctx);
  }
  // w's turn: it is first in the queue.
  if (base::Error err = lock_->LockExclusive(ctx)) {
    WaiterPtr next;
    {
      std::lock_guard<std::mutex> g(mu_);
      next = Leave(w, /*had_turn=*/true);
    }
    Wake(next);
    return err;
  }
  std::vector<WaiterPtr> done, ran;
  uint64_t offset = 0;
  Combine(&done, &ran, &offset);
  lock_->UnlockExclusive();
  WaiterPtr next;
  {
    std::lock_guard<std::mutex> g(mu_);
    next = PassTurn();
  }
  Wake(next);
  // The wake-ups are made here, once the lock is free, so that they do not lengthen the time the
  // next jobs wait for it; the next batch runs while this one's log records are flushed.
  for (const WaiterPtr& w_done : done) Finish(*w_done, Waiter::kDone);
  if (settle_ && offset != 0) settle_(offset);
  for (const WaiterPtr& w_ran : ran) Finish(*w_ran, Waiter::kDone);
  // Combine ran w's job on this thread, or dropped it when ctx had ended.
  return w->outcome.load(std::memory_order_acquire) == Waiter::kDone ? base::Error() : GaveUp(ctx);
}

uint32_t WriterQueue::Await(const WaiterPtr& w) {
  // Callers hear of their jobs when the batch ends. The last job queued, when it runs now or
  // comes next, ends the batch within about one job's time: worth a look or two before
  // sleeping. A job with others behind it, or one that waits for its flush, is not.
  for (int i = 0; i < kSpins; ++i) {
    const uint32_t outcome = w->outcome.load(std::memory_order_acquire);
    if (outcome != Waiter::kNone) return outcome;
    if (w->settling.load(std::memory_order_relaxed) ||
        w->ticket > started_.load(std::memory_order_relaxed) ||
        w->ticket + 1 != tickets_.load(std::memory_order_relaxed)) {
      break;
    }
    base::CpuRelax();
  }
  // The callback holds w, so it may come after the caller has gone.
  base::StopFunc stop = w->ctx.AfterFunc([w] {
    uint32_t none = Waiter::kNone;
    if (w->outcome.compare_exchange_strong(none, Waiter::kGiveUp)) Wake(w);
  });
  uint32_t outcome;
  for (;;) {
    outcome = Sleep(*w);
    if (outcome != Waiter::kGiveUp) break;
    std::lock_guard<std::mutex> g(mu_);
    outcome = w->outcome.load();
    if (outcome != Waiter::kGiveUp) break;  // the turn or the job's end came meanwhile
    if (!w->started) {
      // Still queued, and without the turn (which would have replaced kGiveUp): take it back.
      (void)Leave(w, /*had_turn=*/false);
      w->outcome.store(Waiter::kDropped);
      outcome = Waiter::kDropped;
      break;
    }
    // The job has started: it runs to its end, which is waited for.
    uint32_t give_up = Waiter::kGiveUp;
    if (!w->outcome.compare_exchange_strong(give_up, Waiter::kNone)) {
      outcome = give_up;
      break;
    }
  }
  stop();
  return outcome;
}

uint32_t WriterQueue::Sleep(Waiter& w) {
  // Announced before the last look at the outcome, and the outcome set before the waker looks at
  // `sleeping` (both sequentially consistent): either this thread sees the outcome, or the waker
  // sees it sleeping. The futex call returns at once when the word is no longer kNone.
  w.sleeping.store(true);
  uint32_t outcome;
  while ((outcome = w.outcome.load()) == Waiter::kNone) {
    ::syscall(SYS_futex, Word(&w.outcome), FUTEX_WAIT_PRIVATE, Waiter::kNone, nullptr, nullptr,
              0);
  }
  return outcome;
}

void WriterQueue::Finish(Waiter& w, uint32_t outcome) {
  w.outcome.store(outcome);
  if (w.sleeping.load()) {
    ::syscall(SYS_futex, Word(&w.outcome), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void WriterQueue::Wake(const WaiterPtr& w) {
  if (w != nullptr && w->sleeping.load()) {
    ::syscall(SYS_futex, Word(&w->outcome), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void WriterQueue::Combine(std::vector<WaiterPtr>* done, std::vector<WaiterPtr>* ran,
                          uint64_t* offset) {
  for (int n = 0; n < batch_; ++n) {
    WaiterPtr w;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (queue_.empty()) return;
      w = std::move(queue_.front());
      queue_.pop_front();
      w->started = true;
      started_.store(w->ticket + 1, std::memory_order_relaxed);
    }
    if (w->ctx.Done()) {
      Finish(*w, Waiter::kDropped);
      continue;
    }
    uint64_t settle_at = w->job();
    if (settle_ && settle_at != 0) {
      *offset = std::max(*offset, settle_at);
      w->settling.store(true, std::memory_order_relaxed);
      ran->push_back(std::move(w));
    } else {
      done->push_back(std::move(w));
    }
  }
}

WriterQueue::WaiterPtr WriterQueue::Leave(const WaiterPtr& w, bool had_turn) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), w));
  return had_turn ? PassTurn() : nullptr;
}

WriterQueue::WaiterPtr WriterQueue::PassTurn() {
  if (queue_.empty()) {
    combining_ = false;
    return nullptr;
  }
  const WaiterPtr& next = queue_.front();
  next->outcome.store(Waiter::kTurn);
  return next;
}

}  // namespace graphd
