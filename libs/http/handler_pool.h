// HandlerPool: the elastic thread pool on which handlers run.
//
// Submit never blocks and never queues behind a busy thread: a job goes to an idle thread, or a
// new thread is started for it. Threads that stay idle for a while end, down to a small reserve,
// so the pool is as large as the number of handlers running at once. Handlers block freely
// (database calls, waits on a Context), so a bounded pool could deadlock; this one cannot.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <vector>
#include <functional>
#include <mutex>

namespace http {

class ElasticPool {
 public:
  // `reserve` threads stay alive when idle; others end after `idle_time` without work.
  ElasticPool(size_t reserve, std::chrono::milliseconds idle_time);
  // Waits for the running jobs and ends every thread.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void Submit(std::function<void()> job);

  // Threads alive now (for tests and diagnostics).
  size_t threads() const;

 private:
  // One thread's parking place: a job is handed to exactly one idle worker, which is woken alone,
  // so submitters and workers never queue on one shared lock for long.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;
    bool stop = false;
  };

  void Run(Worker* w, std::function<void()> first);
  // Removes w from the idle stack; false when a submitter took it first.
  bool Unpark(Worker* w);

  const size_t reserve_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable exit_cv_;
  std::vector<Worker*> idle_;  // most recently idle last: hot threads are reused first
  size_t threads_ = 0;
  bool stopping_ = false;
};

// The process-wide pool that servers and time-limited handlers run handlers on.
ElasticPool& HandlerPool();

}  // namespace http
