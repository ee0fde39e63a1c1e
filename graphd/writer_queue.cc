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

base::Error WriterQueue::Run(const base::Context& ctx, const std::function<void()>& job) {
  Waiter w(ctx, job);
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.size() < capacity_) {
      queued = true;
      queue_.push_back(&w);
      if (!combining_) {
        combining_ = true;
        w.state = Waiter::State::kTurn;
      }
    }
  }
  if (!queued) {
    if (base::Error err = lock_->LockExclusive(ctx)) return err;
    job();
    lock_->UnlockExclusive();
    return base::Error();
  }
  Waiter::State state = Await(w);
  if (state == Waiter::State::kDone) return base::Error();
  if (state == Waiter::State::kDropped) return GaveUp(ctx);
  // w's turn: it is first in the queue.
  if (base::Error err = lock_->LockExclusive(ctx)) {
    std::lock_guard<std::mutex> g(mu_);
    Leave(w);
    return err;
  }
  Combine();
  lock_->UnlockExclusive();
  {
    std::lock_guard<std::mutex> g(mu_);
    PassTurn();
  }
  // Combine ran w's job on this thread, or dropped it when ctx had ended.
  return w.state == Waiter::State::kDone ? base::Error() : GaveUp(ctx);
}

WriterQueue::Waiter::State WriterQueue::Await(Waiter& w) {
  std::unique_lock<std::mutex> lock(mu_);
  if (w.state != Waiter::State::kQueued) return w.state;
  lock.unlock();
  // The wake-up on cancellation may come after w is gone: it looks for w in the queue, where w
  // is only while it waits. It is registered and removed outside mu_, which it takes.
  base::StopFunc stop = w.ctx.AfterFunc([this, p = &w] {
    std::lock_guard<std::mutex> g(mu_);
    if (std::find(queue_.begin(), queue_.end(), p) != queue_.end()) p->cv.notify_one();
  });
  lock.lock();
  for (;;) {
    if (w.state == Waiter::State::kQueued && w.ctx.Done()) {
      Leave(w);
      w.state = Waiter::State::kDropped;
    }
    if (w.state != Waiter::State::kQueued && w.state != Waiter::State::kRunning) break;
    w.cv.wait(lock);
  }
  Waiter::State state = w.state;
  lock.unlock();
  stop();
  return state;
}

void WriterQueue::Combine() {
  for (int ran = 0; ran < batch_; ++ran) {
    Waiter* w;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (queue_.empty()) return;
      w = queue_.front();
      queue_.pop_front();
      if (w->ctx.Done()) {
        w->state = Waiter::State::kDropped;
        w->cv.notify_one();
        continue;
      }
      w->state = Waiter::State::kRunning;
    }
    w->job();
    std::lock_guard<std::mutex> g(mu_);
    w->state = Waiter::State::kDone;
    w->cv.notify_one();
  }
}

void WriterQueue::Leave(Waiter& w) {
  queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
  if (w.state == Waiter::State::kTurn) PassTurn();
}

void WriterQueue::PassTurn() {
  if (queue_.empty()) {
    combining_ = false;
    return;
  }
  Waiter* next = queue_.front();
  next->state = Waiter::State::kTurn;
  next->cv.notify_one();
}

}  // namespace graphd
