// InterruptTask: waits for the interrupt signal (SIGINT) and runs a function once on it.
//
// The constructor installs the signal handler at once; from then on SIGINT no longer ends the
// process. The handler only writes a byte to a pipe (the self-pipe); the task's own thread reads
// it and calls `on_interrupt`. Interrupts after the first are received and have no effect.
// Construct at most one per process.
//
// Thread safety: Wait may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kiv::server {

class InterruptTask {
 public:
  explicit InterruptTask(std::function<void()> on_interrupt);
  // Joins the thread when it has finished its work; otherwise leaves it waiting for a signal
  // that no longer matters.
  ~InterruptTask();
  InterruptTask(const InterruptTask&) = delete;
  InterruptTask& operator=(const InterruptTask&) = delete;

  // Blocks until `on_interrupt` has returned (the completion signal).
  void Wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kiv::server
