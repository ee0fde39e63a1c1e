// Blocking socket helpers for graphd's Bolt listener: one connection is served by one thread, so
// plain blocking reads and writes on a file descriptor are all it needs.
//
// Socket owns a connected (blocking) descriptor and closes it on destruction. ReadFull and
// WriteAll retry on EINTR and short transfers; a closed peer reads as the error "EOF". Reads and
// writes end at the deadline set for them (none by default) with the error TimedOut(); AwaitSome,
// the wait for a connection's next request, takes its own. Shutdown may be called from
// another thread to wake a blocked reader (the server does this when it stops).
//
// Thread safety: one thread reads and writes; Shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "libs/base/error.h"
#include "libs/base/result.h"

namespace graphd::server {

// "i/o timeout": a read, write or wait that reached its deadline.
const base::Error& TimedOut();

class Socket {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  explicit Socket(int fd) : fd_(fd) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual base::Error ReadFull(void* out, size_t n);
  // Reads what is there, at least one byte and at most n (blocking until one arrives).
  virtual base::Result<size_t> ReadSome(void* out, size_t n);
  virtual base::Error WriteAll(const void* data, size_t n);
  // Waits until a read would not block (bytes, the end of the stream or an error are there).
  virtual base::Error WaitReadable(Deadline deadline);
  // Waits until bytes are there (or the stream ends) and reads what is there, at most n bytes;
  // TimedOut() at `deadline`. On a plain socket this is one blocking call under the socket's
  // receive time-out, set to what is left only when the one set before would end the call more
  // than a millisecond late or more than a second early (so a wait may end that much after the
  // deadline, as a poll rounded to milliseconds does; one that wakes early waits again).
  virtual base::Result<size_t> AwaitSome(void* out, size_t n, Clock::time_point deadline);
  void SetReadDeadline(Deadline deadline) { read_deadline_ = deadline; }
  void SetWriteDeadline(Deadline deadline) { write_deadline_ = deadline; }
  void Shutdown();
  int fd() const { return fd_; }

 protected:
  // Waits for `events` (POLLIN or POLLOUT) until the deadline.
  base::Error Wait(short events, Deadline deadline);
  Deadline read_deadline() const { return read_deadline_; }
  Deadline write_deadline() const { return write_deadline_; }

 private:
  int fd_;
  Clock::duration receive_timeout_{0};  // the socket's SO_RCVTIMEO; 0: none
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// A listening TCP socket on host:port ("127.0.0.1:7687", ":7687", "[::1]:7687"); port 0 picks a
// free port.
struct Listener {
  int fd = -1;
  int port = 0;  // the bound port
};
base::Result<Listener> Listen(const std::string& address);

// The text "host:port" split; fails for a missing port.
base::Result<std::pair<std::string, int>> SplitHostPort(const std::string& address);

}  // namespace graphd::server
