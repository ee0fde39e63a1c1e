#include "graphd/writer_queue.h"

#include <algorithm>

#include "graphd/errors.h"

namespace graphd {
namespace {

base::Error GaveUp(const base::Context& ctx) {
  return LockTimeout("The transaction could not get the database lock before it ended: " +
                     ctx.Err().Message());
}

}  // namespace

base::Error WriterQueue::Run(const base::Context& ctx, const Job& job) {
  auto w = std::make_shared<Waiter>(ctx, job);
  bool queued = false;
  bool turn = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() < capacity_) {
      queued = true;
      queue_.push_back(w);
      if (!combining_) {
        combining_ = true;
        turn = true;
        std::lock_guard<std::mutex> gw(w->mu);
        w->state = Waiter::kTurn;
      }
    }
  }
  if (!queued) {
    if (base::Error err = lock_->LockExclusive(ctx)) return err;
    uint64_t offset = job();
    lock_->UnlockExclusive();
    if (settle_ && offset != 0) settle_(offset);
    return base::Error();
  }
  if (!turn) {
    Waiter::State state = Await(w);
    if (state == Waiter::kDone) return base::Error();
    if (state == Waiter::kDropped) return GaveUp(ctx);
  }
  // w's turn: it is first in the queue.
  if (base::Error err = lock_->LockExclusive(ctx)) {
    std::lock_guard<std::mutex> g(mu_);
    Leave(w, /*had_turn=*/true);
    return err;
  }
  std::vector<WaiterPtr> ran;
  uint64_t offset = 0;
  Combine(&ran, &offset);
  lock_->UnlockExclusive();
  {
    std::lock_guard<std::mutex> g(mu_);
    PassTurn();
  }
  // The next batch runs while this one's log records are flushed.
  if (settle_ && offset != 0) settle_(offset);
  for (const WaiterPtr& done : ran) Signal(*done, Waiter::kDone);
  // Combine ran w's job on this thread, or dropped it when ctx had ended.
  std::lock_guard<std::mutex> gw(w->mu);
  return w->state == Waiter::kDone ? base::Error() : GaveUp(ctx);
}

WriterQueue::Waiter::State WriterQueue::Await(const WaiterPtr& w) {
  std::unique_lock<std::mutex> lock(w->mu);
  base::StopFunc stop;
  if (w->state == Waiter::kQueued) {
    // The callback holds w, so it may come after the caller has gone; it is registered and
    // removed outside w->mu, which it takes.
    lock.unlock();
    stop = w->ctx.AfterFunc([w] {
      {
        std::lock_guard<std::mutex> g(w->mu);
        w->gave_up = true;
      }
      w->cv.notify_one();
    });
    lock.lock();
  }
  for (;;) {
    if (w->state == Waiter::kQueued && w->gave_up) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> g(mu_);
        std::lock_guard<std::mutex> gw(w->mu);
        if (w->state == Waiter::kQueued) {
          Leave(w, /*had_turn=*/false);
          w->state = Waiter::kDropped;
        }
      }
      lock.lock();
      continue;
    }
    if (w->state != Waiter::kQueued && w->state != Waiter::kRunning) break;
    w->cv.wait(lock);
  }
  Waiter::State state = w->state;
  lock.unlock();
  if (stop) stop();
  return state;
}

void WriterQueue::Combine(std::vector<WaiterPtr>* ran, uint64_t* offset) {
  for (int n = 0; n < batch_; ++n) {
    WaiterPtr w;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (queue_.empty()) return;
      w = std::move(queue_.front());
      queue_.pop_front();
      if (w->ctx.Done()) {
        Signal(*w, Waiter::kDropped);
        continue;
      }
      std::lock_guard<std::mutex> gw(w->mu);
      w->state = Waiter::kRunning;
    }
    uint64_t settle_at = w->job();
    if (settle_ && settle_at != 0) {
      *offset = std::max(*offset, settle_at);
      ran->push_back(std::move(w));
    } else {
      Signal(*w, Waiter::kDone);
    }
  }
}

void WriterQueue::Signal(Waiter& w, Waiter::State state) {
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.state = state;
  }
  w.cv.notify_one();
}

void WriterQueue::Leave(const WaiterPtr& w, bool had_turn) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), w));
  if (had_turn) PassTurn();
}

void WriterQueue::PassTurn() {
  if (queue_.empty()) {
    combining_ = false;
    return;
  }
  Signal(*queue_.front(), Waiter::kTurn);
}

}  // namespace graphd
