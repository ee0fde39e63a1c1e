// ThreadPool: the bounded thread pool on which handlers (and the loops of HTTP/2 connections) run.
//
// A job goes to an idle thread, or to a new thread while the pool is below its cap, or else waits
// in a bounded queue that running threads drain before they park, so a busy pool takes a job with
// no wake-up. Past the queue, and when the system refuses a new thread, Submit returns false and
// the caller answers "busy" (503); nothing aborts. Threads that stay idle for a while end, down to
// a small reserve. Every thread is started with an explicit stack size.
//
// The cap is what bounds the process: every request that waits on the network or the database,
// every HTTP/2 stream and every HTTP/2 connection's loops count against it.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace http {

struct PoolLimits {
  size_t max_threads = 64;
  // Jobs that may wait for a thread once max_threads run.
  size_t max_queue = 64;
  size_t stack_bytes = 1 << 20;
  // Threads that stay alive when idle; others end after idle_time without work.
  size_t reserve = 4;
  std::chrono::milliseconds idle_time{60'000};
};

// The limits for this machine: 128 threads per core (between 64 and 4,096) and a queue as long.
PoolLimits MachinePoolLimits();

class ThreadPool {
 public:
  explicit ThreadPool(PoolLimits limits);
  // Drops queued jobs, waits for the running ones and ends every thread.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs job soon; false when the pool and its queue are full or no thread could be started
  // (job is then destroyed without running).
  [[nodiscard]] bool Submit(std::function<void()> job);

  // Runs fn on a thread of its own that counts against the cap, for a loop that lasts as long as
  // a connection; false when the pool is at its cap or no thread could be started.
  [[nodiscard]] bool Spawn(std::function<void()> fn);

  // Threads alive now (for tests and diagnostics).
  size_t threads() const;

 private:
  // One thread's parking place: a job is handed to exactly one idle worker, which is woken alone.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;
    bool stop = false;
  };

  // Starts a thread that runs fn and then leaves the pool; threads_ already counts it.
  bool StartThread(std::function<void()> fn);
  void Run(Worker* w, std::function<void()> first);
  // Removes w from the idle stack; false when a submitter took it first.
  bool Unpark(Worker* w);
  void ThreadEnded();

  const PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable exit_cv_;
  std::vector<Worker*> idle_;  // most recently idle last: hot threads are reused first
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  bool stopping_ = false;
};

// The process-wide pool that servers and time-limited handlers run handlers on.
ThreadPool& HandlerPool();

}  // namespace http
