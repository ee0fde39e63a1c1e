/*
 * Runs a bounded pool of detached threads. Submit decides under mu_ whether a job goes to the most
 * recently parked worker, takes a slot for a new thread, or waits in the queue, and it starts any
 * new thread outside the lock. Each pooled thread loops in Run, draining the queue before it parks
 * on its own Worker. A parked worker that times out leaves only if it can still remove itself from
 * idle_, which settles races with submitters. Spawn runs a long-lived function on a counted thread
 * that afterwards becomes a worker if jobs are waiting. threads_ counts a thread from the moment
 * its slot is taken until ThreadEnded, and the destructor waits for it to reach zero.
 */
#include "libs/http/handler_pool.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace http {

PoolLimits MachinePoolLimits() {
  PoolLimits limits;
  // hardware_concurrency may report 0, hence the floor of 1. For example, 8 cores give 1,024
  // threads, 1 core gives 128, and 64 cores give 8,192, clamped to 4,096.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  limits.max_threads = std::clamp<size_t>(cores * 128, 64, 4096);
  limits.max_queue = limits.max_threads;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  limits.stack_bytes = 8 << 20;  // sanitizers multiply the stack a frame takes
#endif
  return limits;
}

ThreadPool::ThreadPool(PoolLimits limits) : limits_(limits) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // Queued jobs are dropped without running. Running workers see stopping_ after their current job
  // and end, so only parked workers need waking here.
  queue_.clear();
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  idle_.clear();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool ThreadPool::StartThread(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Never below PTHREAD_STACK_MIN, a size pthread_attr_setstacksize would refuse.
  pthread_attr_setstacksize(&attr, std::max<size_t>(limits_.stack_bytes, PTHREAD_STACK_MIN));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // fn lives on the heap and its raw pointer goes to the new thread, which takes ownership; when
  // creation fails, owned still holds it and frees it on return.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();  // the thread owns it now
  return true;
}

bool ThreadPool::Submit(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else if (threads_ < limits_.max_threads) {
      ++threads_;
    } else if (queue_.size() < limits_.max_queue) {
      queue_.push_back(std::move(job));
      return true;
    } else {
      return false;
    }
  }
  if (w == nullptr) {
    auto first = std::make_shared<std::function<void()>>(std::move(job));
    if (StartThread([this, first] {
          Worker self;
          Run(&self, std::move(*first));
        })) {
      return true;
    }
    // Gives back the slot taken above; the job is destroyed along with the lambda.
    ThreadEnded();
    return false;
  }
  // w was removed from idle_ under mu_, so no other submitter can pick it, and its own timeout
  // path fails Unpark and waits for this job.
  std::lock_guard wl(w->mu);
  w->job = std::move(job);
  w->cv.notify_one();
  return true;
}

bool ThreadPool::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || threads_ >= limits_.max_threads) return false;
    ++threads_;
  }
  if (StartThread([this, fn = std::move(fn)] {
        fn();
        // Jobs may have queued while this thread was not a worker: it becomes one for them.
        std::function<void()> next;
        {
          std::lock_guard lock(mu_);
          if (!stopping_ && !queue_.empty()) {
            next = std::move(queue_.front());
            queue_.pop_front();
          }
        }
        // A thread that finds no queued job ends rather than parking, so a Spawned thread is never
        // kept as reserve.
        if (next) {
          Worker self;
          Run(&self, std::move(next));
        } else {
          ThreadEnded();
        }
      })) {
    return true;
  }
  ThreadEnded();
  return false;
}

size_t ThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void ThreadPool::ThreadEnded() {
  std::lock_guard lock(mu_);
  --threads_;
  if (threads_ == 0) exit_cv_.notify_all();
}

bool ThreadPool::Unpark(Worker* w) {
  auto it = std::find(idle_.begin(), idle_.end(), w);
  if (it == idle_.end()) return false;
  idle_.erase(it);
  return true;
}

void ThreadPool::Run(Worker* w, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // release what the job captured before parking
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (!queue_.empty()) {  // busy: take the next waiting job without parking
        job = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      idle_.push_back(w);
    }
    std::unique_lock wl(w->mu);
    // Waits on the worker's own mutex, so a handoff wakes this worker alone; the first wait is
    // bounded by idle_time.
    bool woke = w->cv.wait_for(wl, limits_.idle_time, [w] { return w->job || w->stop; });
    if (!woke) {
      wl.unlock();
      bool leave;
      {
        std::lock_guard lock(mu_);
        // Unparked by us: no submitter can hand this worker a job any more.
        leave = threads_ > limits_.reserve && Unpark(w);
      }
      if (leave) break;
      wl.lock();
      // Either kept as reserve (still parked) or a submitter is handing over a job right now.
      w->cv.wait(wl, [w] { return w->job || w->stop; });
    }
    // Only the destructor sets stop, and only on workers still in idle_; a job handed over before
    // that still runs.
    if (w->stop && !w->job) break;
    job = std::move(w->job);
    w->job = nullptr;
  }
  ThreadEnded();
}

ThreadPool& HandlerPool() {
  // Never destroyed: handlers may still be finishing while the process exits.
  static ThreadPool* pool = new ThreadPool(MachinePoolLimits());
  return *pool;
}

}  // namespace http
