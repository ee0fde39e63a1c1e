// Bundler<T>: groups items into batches and hands each batch to a handler on a thread of its own.
//
// A batch is handed over when it holds `count_threshold` items, when `delay_threshold` has passed
// since its first item was added, or at a Flush. At most `handler_limit` handler calls run at
// once; batches beyond that wait in the order they were formed. Handler threads are started as
// needed, up to the limit, and live until the bundler is destroyed. A handler thread that finds no
// batch waits a short while awake (one thread at a time) before it sleeps, so that a steady stream
// of batches is taken up without a wake-up call per batch. The bulk writer uses one bundler per
// writer (20 items, 1 second, 500 handlers).
//
// Thread safety: Add and Flush may be called from any number of threads at once. The handler runs
// on the bundler's threads and must not destroy the bundler. Destroying the bundler hands over the
// batch being formed and waits for every handler call to return.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/context.h"
#include "libs/docstore/clock.h"

namespace docstore {

struct BundlerOptions {
  size_t count_threshold = 1;
  Clock::Duration delay_threshold = std::chrono::seconds(1);
  size_t handler_limit = 1;
};

template <typename T>
class Bundler {
  // How long an idle handler thread waits awake for the next batch: longer than the gap between
  // batches of a writer queueing at full speed, short against the writer's 1-second delay.
  static constexpr std::chrono::microseconds kSpinFor{200};

 public:
  using Handler = std::function<void(std::vector<T>)>;

  // `clock` must outlive the bundler.
  Bundler(BundlerOptions options, Handler handler, Clock& clock)
      : options_(options), handler_(std::move(handler)), clock_(clock) {
    timer_ = std::thread([this] { RunTimer(); });
  }

  Bundler(const Bundler&) = delete;
  Bundler& operator=(const Bundler&) = delete;

  ~Bundler() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!forming_.empty()) HandOverLocked();
    std::unique_lock<std::mutex> queue_lock(queue_mu_);
    WaitHandledLocked(queue_lock, next_seq_);
    stopping_ = true;
    work_or_stop_.store(true, std::memory_order_release);
    if (cancel_timer_) cancel_timer_();
    timer_wake_.notify_all();
    work_ready_.notify_all();
    queue_lock.unlock();
    lock.unlock();
    timer_.join();
    for (std::thread& worker : workers_) worker.join();
  }

  void Add(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    forming_.push_back(std::move(item));
    if (forming_.size() == 1) {
      forming_started_ = clock_.Now();
      // A sleeping timer needs no wake-up: it sleeps towards an earlier batch's due time and
      // then looks again.
      if (timer_idle_) timer_wake_.notify_one();
    }
    if (forming_.size() >= options_.count_threshold) HandOverLocked();
  }

  // Hands over the batch being formed, then returns once every batch formed so far has been
  // handled.
  void Flush() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!forming_.empty()) HandOverLocked();
    std::unique_lock<std::mutex> queue_lock(queue_mu_);
    const uint64_t end = next_seq_;
    lock.unlock();
    WaitHandledLocked(queue_lock, end);
  }

 private:
  struct Batch {
    uint64_t seq;
    std::vector<T> items;
  };

  // Moves the forming batch to the queue. Holding mu_ while taking queue_mu_ keeps the queue in
  // the order the batches were formed.
  void HandOverLocked() {
    std::vector<T> items;
    items.swap(forming_);
    forming_.reserve(options_.count_threshold);
    ++forming_generation_;
    std::unique_lock<std::mutex> queue_lock(queue_mu_);
    const uint64_t seq = next_seq_++;
    unfinished_.insert(seq);
    queue_.push_back(Batch{seq, std::move(items)});
    work_or_stop_.store(true, std::memory_order_release);
    // A worker waiting awake takes the batch without being woken.
    if (queue_.size() <= spinning_workers_) return;
    if (queue_.size() > spinning_workers_ + idle_workers_ &&
        workers_.size() < options_.handler_limit) {
      workers_.emplace_back([this] { RunWorker(); });
      return;
    }
    // Notified after unlocking, so that the woken thread does not block on queue_mu_ at once.
    queue_lock.unlock();
    work_ready_.notify_one();
  }

  // Waits (holding queue_mu_) until every batch with a sequence number below `end` has been
  // handled.
  void WaitHandledLocked(std::unique_lock<std::mutex>& queue_lock, uint64_t end) {
    ++handled_waiters_;
    handled_.wait(queue_lock, [&] { return unfinished_.empty() || *unfinished_.begin() >= end; });
    --handled_waiters_;
  }

  // Waits (holding queue_mu_) until a batch is queued or the bundler stops. One worker at a time
  // first waits awake for up to kSpinFor, watching work_or_stop_ without the lock; the others,
  // and that one once the time is up, sleep on work_ready_.
  void WaitForWorkLocked(std::unique_lock<std::mutex>& lock) {
    if (!queue_.empty() || stopping_) return;
    if (spinning_workers_ == 0) {
      ++spinning_workers_;
      const auto until = std::chrono::steady_clock::now() + kSpinFor;
      while (queue_.empty() && !stopping_ && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        while (!work_or_stop_.load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < until) {
          CpuRelax();
        }
        lock.lock();
      }
      --spinning_workers_;
    }
    ++idle_workers_;
    work_ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    --idle_workers_;
  }

  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Handler threads touch only the queue, so adding items rarely waits for them.
  void RunWorker() {
    std::unique_lock<std::mutex> lock(queue_mu_);
    for (;;) {
      WaitForWorkLocked(lock);
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      work_or_stop_.store(!queue_.empty() || stopping_, std::memory_order_release);
      lock.unlock();
      handler_(std::move(batch.items));
      lock.lock();
      unfinished_.erase(batch.seq);
      if (handled_waiters_ > 0) handled_.notify_all();
    }
  }

  // Hands over a batch once delay_threshold has passed since its first item, unless it was
  // handed over before. A batch handed over early does not wake the timer (waking costs more
  // than the batch); the timer finds out when it wakes.
  void RunTimer() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping()) {
      if (forming_.empty()) {
        timer_idle_ = true;
        timer_wake_.wait(lock);
        timer_idle_ = false;
        continue;
      }
      const uint64_t generation = forming_generation_;
      const Clock::TimePoint due = forming_started_ + options_.delay_threshold;
      if (clock_.Now() >= due) {
        HandOverLocked();
        continue;
      }
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel_timer_ = cancel;
      lock.unlock();
      // An interrupted sleep (a hand-over or shutdown cancelled it) and a finished one are told
      // apart by the checks below, not by its error.
      (void)clock_.SleepUntil(ctx, due);
      lock.lock();
      cancel_timer_ = nullptr;
      cancel();
      if (generation == forming_generation_ && !forming_.empty() && clock_.Now() >= due) {
        HandOverLocked();
      }
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> queue_lock(queue_mu_);
    return stopping_;
  }

  const BundlerOptions options_;
  const Handler handler_;
  Clock& clock_;

  // Lock order: mu_ before queue_mu_.
  std::mutex mu_;
  std::vector<T> forming_;            // the batch being formed
  Clock::TimePoint forming_started_;  // when its first item was added
  uint64_t forming_generation_ = 0;   // counts batches handed over, to spot a stale timer
  bool timer_idle_ = false;           // the timer waits for a first item
  base::CancelFunc cancel_timer_;     // wakes the timer from its sleep (at destruction)
  std::condition_variable timer_wake_;

  std::mutex queue_mu_;
  uint64_t next_seq_ = 0;          // sequence number of the next batch handed over
  std::deque<Batch> queue_;        // batches waiting for a handler thread
  std::set<uint64_t> unfinished_;  // batches handed over and not yet handled
  size_t idle_workers_ = 0;        // workers asleep on work_ready_
  size_t spinning_workers_ = 0;    // workers waiting awake for a batch (at most one)
  // Mirrors !queue_.empty() || stopping_ for the awake waiter; written under queue_mu_.
  std::atomic<bool> work_or_stop_{false};
  size_t handled_waiters_ = 0;  // threads in WaitHandledLocked
  bool stopping_ = false;
  std::condition_variable work_ready_;
  std::condition_variable handled_;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

}  // namespace docstore
