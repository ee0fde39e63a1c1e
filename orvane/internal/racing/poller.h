// Poller: the wait behind every raced read and write. It blocks the calling thread in poll until
// a descriptor is ready, the Context ends (its deadline passes, or it is cancelled, which wakes
// the poll through an eventfd written by a Context::AfterFunc callback), a time limit passes, or
// the Poller is interrupted because its connection is being closed.
//
// A connection keeps one Poller for its life. Callbacks registered on a Context hold the Poller
// by shared pointer, so one that runs late never touches a closed descriptor.
//
// Thread safety: Wait from one thread at a time per descriptor; Interrupt from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/result.h"

namespace orvane::racing {

class Poller : public std::enable_shared_from_this<Poller> {
 public:
  static base::Result<std::shared_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Waits until fd reports one of `events` (POLLIN, POLLOUT), an error or a hang-up; returns
  // nothing then. Otherwise: the Context's error when it ended, base::DeadlineExceeded() when
  // `limit` passed, ClosedError() after Interrupt.
  base::Error Wait(const base::Context& ctx, int fd, short events, base::Clock::time_point limit);

  // Ends the current Wait and makes every later one return ClosedError() at once.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(std::memory_order_acquire); }

 private:
  explicit Poller(int wake_fd) : wake_fd_(wake_fd) {}
  void Wake();
  void Drain();

  const int wake_fd_;
  std::atomic<bool> interrupted_{false};
};

// The checks made before any socket call: the Context's error, then a passed limit.
base::Error CheckBeforeCall(const base::Context& ctx, base::Clock::time_point limit);

// Waits, with a Poller of its own, until fd reports one of `events` or ctx ends; for one-off
// waits such as a non-blocking connect.
base::Error WaitFd(const base::Context& ctx, int fd, short events);

}  // namespace orvane::racing
