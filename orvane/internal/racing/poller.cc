/*
 * Creates an eventfd-backed Poller and runs its wait loop. ppoll watches the target descriptor and
 * the eventfd together, and both a Context cancellation callback and Interrupt write to the
 * eventfd to make ppoll return. Each pass rechecks the interrupt flag, the Context and the
 * remaining time before polling again, so a wake-up only has to end the current ppoll. WaitFd
 * builds a Poller for a single wait and drops it afterwards.
 */
#include "orvane/internal/racing/poller.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvane/internal/racing/conn.h"

namespace orvane::racing {

base::Result<std::shared_ptr<Poller>> Poller::New() {
  // The counter starts at zero, and the descriptor is non-blocking, so Drain returns at once when
  // there is no token to read.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return base::Error(base::Make<SocketError>("eventfd", "", errno));
  return std::shared_ptr<Poller>(new Poller(fd));
}

Poller::~Poller() { ::close(wake_fd_); }

void Poller::Wake() {
  uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable: nothing to handle.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Poller::Drain() {
  uint64_t count;
  // Without EFD_SEMAPHORE, one read returns the whole counter and resets it to zero, so several
  // pending wakes are cleared together.
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void Poller::Interrupt() {
  // The release store pairs with the acquire load in Interrupted; Wake then makes a thread blocked
  // in ppoll return and see the flag.
  interrupted_.store(true, std::memory_order_release);
  Wake();
}

base::Error CheckBeforeCall(const base::Context& ctx, base::Clock::time_point limit) {
  if (base::Error err = ctx.Err()) return err;
  // kNoLimit skips the clock read entirely.
  if (limit != kNoLimit && base::Clock::now() >= limit) return base::DeadlineExceeded();
  return {};
}

base::Error Poller::Wait(const base::Context& ctx, int fd, short events,
                         base::Clock::time_point limit) {
  if (Interrupted()) return ClosedError();
  std::optional<base::Clock::time_point> deadline = ctx.Deadline();
  // The earlier of the two bounds wins: a context deadline in 2 s and a limit in 5 s give a wait
  // of at most 2 s.
  const base::Clock::time_point until = deadline ? std::min(*deadline, limit) : limit;
  // Registered for this wait only; a callback that fires after it leaves a token in the eventfd,
  // which the next wait drains as a spurious wake-up.
  base::StopFunc stop = ctx.AfterFunc([self = shared_from_this()] { self->Wake(); });
  base::Error result;
  for (;;) {
    if (Interrupted()) {
      result = ClosedError();
      break;
    }
    if (base::Error err = ctx.Err()) {
      result = err;
      break;
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (until != kNoLimit) {
      // ppoll takes a relative timeout, so it is recomputed from until on every pass; an EINTR or
      // a drained wake therefore never stretches the total wait.
      auto left = until - base::Clock::now();
      if (left <= base::Clock::duration::zero()) {
        result = base::DeadlineExceeded();
        break;
      }
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // For example, 1.5 s left is 1500000000 ns, which gives tv_sec 1 and tv_nsec 500000000.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    // A null timeout waits without end; only readiness, a signal or an eventfd token can end it.
    int n = ::ppoll(fds, 2, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Make<SocketError>("poll", "", errno);
      break;
    }
    // The token is drained before the readiness check; when fd is not ready, the loop goes back to
    // check the interrupt flag and the Context that caused the wake.
    if (fds[1].revents != 0) Drain();
    if (fds[0].revents != 0) break;  // ready, failed or hung up: the next call tells which
  }
  // Every exit from the loop is a break, so the callback is unregistered on every outcome.
  stop();
  return result;
}

base::Error WaitFd(const base::Context& ctx, int fd, short events) {
  // A failure to create the eventfd is returned as the error of the wait.
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<Poller> poller, Poller::New());
  return poller->Wait(ctx, fd, events, kNoLimit);
}

}  // namespace orvane::racing
